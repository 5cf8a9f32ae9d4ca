#pragma once

// The panel's holder of its manual run: one run at a time per panel session,
// started in the background, whose live log stays readable after it ended.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "job/logbook.h"
#include "job/request.h"

namespace velmarin::job {

// "já existe uma rotina em execução": Start while this hub's run executes.
extern const base::Error ErrEmExecucao;

// A fresh run identifier: a version-4 UUID from the system's cryptographic
// random source, in lower-case 8-4-4-4-12 form.
[[nodiscard]] std::string novoIDExecucao();

// A manual run belongs to the desktop process, not to the panel window, so it
// outlives the window: whoever keeps the desktop process keeps the Hub of a
// closed window until its run ends (its destructor waits for the run). The run
// owns everything it touches: its live log, its copy of the request and a store
// handle of its own, opened on the same file as the session's store when the
// run starts, so the panel closing its store when the window closes never cuts
// off the run's last log lines, its final status, the day mark or the backup
// state. If that second handle cannot be opened, the run shares ownership of
// the session's handle instead.
class Hub {
 public:
  // The runs end early, as cancelled, when `fim` ends: the process is stopping.
  explicit Hub(base::Context fim = base::Context::Background());
  // Waits for the run still executing, if any.
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Starts the request in the background and returns the new run's view at
  // once; ErrEmExecucao, changing nothing, while this hub's run executes. The
  // run stops early only through its cancellation flag in the store.
  [[nodiscard]] base::Result<View> Start(Request req);

  // The current or last run's view when `id` is empty or names it; nothing otherwise.
  [[nodiscard]] std::optional<View> Atual(std::string_view id) const;

  // Whether a run started here is still executing.
  [[nodiscard]] bool Rodando() const;

 private:
  struct estado;
  const base::Context fim_;
  std::shared_ptr<estado> st_;
};

[[nodiscard]] std::unique_ptr<Hub> NewHub(base::Context fim = base::Context::Background());

}  // namespace velmarin::job
