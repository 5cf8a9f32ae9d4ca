#pragma once

// What the notification-area icon shows, decided from the service's status answers:
// the state key ("idle", "running", "error"), the tooltip, whether the picture changes,
// and which balloon announces a change. Pure functions over texts; the icon applies them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http_client.h"
#include "platform/bandeja.h"

namespace velmarin::tray {

inline constexpr std::string_view kIdle = "idle";
inline constexpr std::string_view kRunning = "running";
inline constexpr std::string_view kError = "error";

// The longest tooltip, in code points: the shell's field holds 128 units with the terminator.
inline constexpr std::size_t kMaxTip = 127;

// One reading of the service: the state key and the tooltip.
struct Leitura {
  std::string chave;
  std::string dica{};

  bool operator==(const Leitura&) const = default;
};

// A balloon: its title, its text and its symbol.
using Aviso = platform::Balao;
using Simbolo = platform::SimboloBalao;

// "Velmarin Backup · build <n>" for a build above 0, else "Velmarin Backup".
[[nodiscard]] std::string tipBase(std::int64_t build);

// The pieces trimmed, the empty ones left out, joined by line ends; cut with "…" so that
// the whole never exceeds kMaxTip code points.
[[nodiscard]] std::string joinTip(const std::vector<std::string>& pieces);

// The tooltip while a run is going on: the base with " — executando rotina", then the
// message's first line (the routine) and the rest (its step).
[[nodiscard]] std::string runningTip(std::int64_t build, std::string_view mensagem);

// The reading of one status exchange (an answer of any HTTP status, or the failure to get
// one). Every failure, an undecodable body or a status other than "conectado" reads as
// the service being unavailable.
[[nodiscard]] Leitura lerStatus(const base::Result<base::HttpResponse>& resposta, std::int64_t build);

// The balloon for a change of key from `antes` to `depois`, if any.
[[nodiscard]] std::optional<Aviso> avisoDe(std::string_view antes, std::string_view depois, const std::string& dica);

// What the icon shows now: the key in place, and whether a reading has been applied yet
// (no balloon comes before the first).
struct Mostrado {
  std::string chave = std::string(kIdle);
  bool visto = false;
};

// What one reading changes on the icon.
struct Mudanca {
  std::string dica{};
  // The key whose still picture goes up; empty when the picture stays (the same key, or a
  // run whose animation owns the picture).
  std::optional<std::string> figura{};
  std::optional<Aviso> aviso{};

  bool operator==(const Mudanca&) const = default;
};

// Applies a reading to what is shown: `mostrado` takes the new key and counts as seen.
// `animado` tells that animation frames exist to show a run.
[[nodiscard]] Mudanca decidir(Mostrado& mostrado, const Leitura& nova, bool animado);

}  // namespace velmarin::tray
