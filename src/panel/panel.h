#pragma once

// The configuration panel: a window showing the program's own page, served by a
// loopback server that lives as long as the window. Every opening builds everything
// anew (store handle, session, server on a new port, a new secret, the window).

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "http/files.h"
#include "job/hub.h"
#include "platform/window.h"

namespace velmarin::panel {

class Session;

// The manual runs of this process's panels. A run goes on after its window closes, so
// the hub of a closed window is kept here until its run has ended. When `fim` ends (the
// process is stopping) every run is cancelled, and the destructor waits until each has
// recorded its end in the store: no run writes to a store while the process tears down.
class Manuais {
 public:
  explicit Manuais(base::Context fim) : fim_(std::move(fim)) {}
  Manuais(const Manuais&) = delete;
  Manuais& operator=(const Manuais&) = delete;

  // A hub for a new window, whose runs end with `fim`.
  [[nodiscard]] std::shared_ptr<job::Hub> NovoHub() const { return job::NewHub(fim_); }
  // Keeps the hub of a closed window while its run executes; lets go of those whose runs ended.
  void Guardar(std::shared_ptr<job::Hub> hub);

 private:
  const base::Context fim_;
  std::mutex mu_;
  std::vector<std::shared_ptr<job::Hub>> hubs_;
};

// Shows the panel once; blocks until the window is closed, or until `ctx` ends (which
// closes the window). Without a graphical session no window opens: the page's address
// is printed as one line on standard output and the panel serves until its close route
// is called or `ctx` ends. A run started from the window is left in `manuais`.
[[nodiscard]] base::Result<> Run(const base::Context& ctx, Manuais& manuais);

// Asks the service for a review of the schedule, in the background: up to five tries,
// one second apart. The notice ends (cut short if need be) when the thread returned is
// destroyed.
[[nodiscard]] std::jthread AvisarRevisao();

// A panel server: the page and the API of one window on a loopback port.
class Servidor {
 public:
  virtual ~Servidor() = default;
  // "http://127.0.0.1:<port>/"
  [[nodiscard]] virtual const std::string& BaseURL() const = 0;
  // The window's secret, which every API call must carry in X-Velmarin-Chave.
  [[nodiscard]] virtual const std::string& Chave() const = 0;
  // Graceful shutdown, at most 2 seconds; once.
  virtual void Stop() = 0;
};

// Starts serving `files` at the root and the session's API under /api/, with a fresh secret.
[[nodiscard]] base::Result<std::unique_ptr<Servidor>> ServeUI(const http::FileTree& files, Session& session);

// The window's address: the base URL with the secret in its fragment.
[[nodiscard]] std::string EnderecoJanela(const Servidor& servidor);

// Shows `url` in a window (or, without a graphical session, prints it), hands the close
// operation to `ready`, and blocks until the window is closed.
[[nodiscard]] base::Result<> Open(const std::string& url, const std::function<void(platform::CloseWindow)>& ready);

// The page compiled into the executable.
[[nodiscard]] const http::FileTree& PaginaEmbutida();

}  // namespace velmarin::panel
