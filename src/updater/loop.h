#pragma once

// The update cycle of the desktop process: half a minute after start and then every 45
// minutes it asks the update portal for a newer release and, when one exists and no
// backup runs, downloads it, checks its signature and hands it to the installer, then
// ends the process. Failures are retried within the cycle and written to updater.log.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace velmarin::updater {

// Ends the whole process once the installer has taken over.
using Encerrar = std::function<void()>;

// "atualização adiada": wrapped by the errors that mean a backup is in the way.
extern const base::Error ErrAdiada;

// What the cycle reaches outside its own logic. System() gives the real ones; tests
// replace any of them.
struct Deps {
  using Clock = std::chrono::steady_clock;

  std::string portalURL;    // the update portal's base address
  std::string versaoAtual;  // the running version, "1.0.<build>"
  std::string chave;        // the minisign public key text
  std::filesystem::path pastaDownload;
  // Whether a backup runs now (the service's status API); false when nobody answers.
  std::function<bool()> backupRodando;
  // Hands the verified installer over; returns once it has been started.
  std::function<base::Result<>(const std::filesystem::path& instalador, const std::string& versao)> aplicar;
  // Waits `d`, or less when the context is done first.
  std::function<void(const base::Context&, Clock::duration d)> dormir;
  // Appends one line to the update log.
  std::function<void(std::string_view linha)> log;

  [[nodiscard]] static Deps System();
};

// Runs the cycle on the caller's thread until the context is done. `encerrar` is called
// after a hand-off to the installer.
void Loop(const base::Context& ctx, const Encerrar& encerrar);
void Loop(const base::Context& ctx, const Deps& deps, const Encerrar& encerrar);

namespace detail {

// One attempt: true once the installer has been handed the release.
[[nodiscard]] base::Result<bool> ciclo(const base::Context& ctx, const Deps& deps);
// One cycle with its retries; never two at once in this process.
void tentar(const base::Context& ctx, const Deps& deps, const Encerrar& encerrar);
// Asks the service's status API whether a backup runs, within 3 seconds.
[[nodiscard]] bool backupRodando();
// Appends "<local time> <linha>" to updater.log in the data folder; failures are ignored.
void logf(std::string_view linha);

}  // namespace detail
}  // namespace velmarin::updater
