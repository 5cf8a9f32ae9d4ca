#pragma once

// The live record of the icon: what it shows, its pictures and animation frames, and the
// three activities that change it (the status polling, the animation, and the refresh
// after the notification area came back). Every change goes to the shell under one lock,
// so the later of two changes is the one that stays.

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/http_client.h"
#include "platform/bandeja.h"
#include "tray/estado.h"

namespace velmarin::tray {

// Waits for the given time; true when the icon has ended meanwhile (stop waiting and return).
using Espera = std::function<bool(std::chrono::milliseconds)>;

inline constexpr std::chrono::milliseconds kPeriodoStatus{2000};
inline constexpr std::chrono::milliseconds kEsperaOcioso{250};

// The pictures of the icon: a still one per state key, and the animation of a run.
struct Figuras {
  std::map<std::string, platform::Icone, std::less<>> icons;
  std::vector<platform::Icone> frames;
  std::vector<std::chrono::milliseconds> delays;
};

class App {
 public:
  App(Figuras figuras, std::string dica) : figuras_(std::move(figuras)), status_(std::move(dica)) {}

  // The shell that shows the changes; set once, before any activity starts.
  void ligar(platform::Bandeja& casca) { casca_ = &casca; }

  // Applies one reading: tooltip, picture on a change of key, balloon on a change after
  // the first reading.
  void refresh(const Leitura& nova);
  // The tooltip now shown, which is also the menu's status line.
  [[nodiscard]] std::string status() const;

  // The polling: a reading at once, then one every 2 seconds until `espera` says the icon ended.
  void poll(const std::function<Leitura()>& ler, const Espera& espera);
  // The animation: while the key is "running", frame after frame, each for its delay;
  // otherwise a look every 250 ms, and a new run starts again at the first frame.
  void animate(const Espera& espera);

 private:
  // The still picture of a key, or the "error" one when there is none.
  [[nodiscard]] const platform::Icone* figura(const std::string& chave) const;

  const Figuras figuras_;
  platform::Bandeja* casca_ = nullptr;
  mutable std::mutex mu_;
  std::string status_;
  Mostrado mostrado_;
};

// One status exchange with the service (GET /api/status within 2 seconds) and its reading.
[[nodiscard]] Leitura fetchState(const base::Context& ctx);

}  // namespace velmarin::tray
