#pragma once

// The notification-area icon as the system shows it: a picture, a tooltip, balloons, a
// menu ("Abrir", the status line, the version line, "Sair") and a click that asks for the
// panel. Windows: Shell_NotifyIconW on a hidden window of its own. Linux: a
// StatusNotifierItem on the session bus, balloons through the notification service.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace velmarin::platform {

enum class SimboloBalao { Info, Erro };

struct Balao {
  std::string titulo;
  std::string texto;
  SimboloBalao simbolo = SimboloBalao::Info;

  bool operator==(const Balao&) const = default;
};

// A picture loaded for the icon: the system's handle where there is one (never released:
// it lives as long as the process), and the file it came from.
struct Icone {
  const void* handle = nullptr;
  std::filesystem::path arquivo;
};

// Loads an icon file at the size the notification area uses.
[[nodiscard]] base::Result<Icone> CarregarIcone(const std::filesystem::path& arquivo);

// One change of the icon; what is not given stays as it is.
struct Alteracao {
  std::optional<std::string> dica{};
  const Icone* figura = nullptr;
  std::optional<Balao> balao{};
};

class Bandeja {
 public:
  struct Opcoes {
    std::string dica;  // the first tooltip
    Icone figura;      // the first picture
    // The user asked for the panel (a click, or "Abrir") and no panel window was found to
    // bring forward. Runs on the icon's thread and must return at once.
    std::function<void()> abrir;
    // The menu's status line: the tooltip now shown.
    std::function<std::string()> status;
    std::string versao;  // the menu's version line
    // The notification area came back (Explorer restarted) and the icon was added again.
    std::function<void()> recriada;
  };

  virtual ~Bandeja() = default;
  // Safe from any thread; failures are ignored (the next change tries again).
  virtual void alterar(const Alteracao& a) = 0;
  // Runs the icon's messages on this thread until the user chooses "Sair", the icon's
  // window is closed, or `fim` ends; the icon is gone when it returns.
  virtual void loop(const base::Context& fim) = 0;
};

// Shows the icon. Fails when it cannot be shown at all; on Linux a session without a
// display or a session bus gives a Bandeja that shows nothing.
[[nodiscard]] base::Result<std::unique_ptr<Bandeja>> MostrarBandeja(Bandeja::Opcoes opcoes);

// A modal error box captioned "Velmarin Backup"; returns when it is closed. Where no
// window can be shown, the text goes to standard error.
void MostrarErro(std::string_view texto);

}  // namespace velmarin::platform
