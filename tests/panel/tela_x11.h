#pragma once

// What a test sees of an X display: its top-level windows and the colours they show.
// Kept apart because Xlib's macros clash with the names of other headers.

#include <cstddef>
#include <string>
#include <vector>

namespace velmarin::paneltest {

struct Janela {
  std::string titulo;
  int x = 0, y = 0, largura = 0, altura = 0;
};

class Tela {
 public:
  explicit Tela(const std::string& display);
  ~Tela();
  Tela(const Tela&) = delete;
  Tela& operator=(const Tela&) = delete;
  [[nodiscard]] bool aberta() const { return d_ != nullptr; }

  // The mapped top-level windows with their titles.
  [[nodiscard]] std::vector<Janela> janelas();
  // How many different colours the area shows: a blank or unpainted window has one or two.
  [[nodiscard]] std::size_t cores(const Janela& j);
  // Gives each named key symbol ("eacute", ...) a key code of its own for as long as the
  // display lives, so that typing it needs no remapping while the text is typed (a remap
  // can reach a program after the key itself, which then types nothing).
  [[nodiscard]] bool mapearTeclas(const std::vector<std::string>& simbolos);

 private:
  void* d_;
};

}  // namespace velmarin::paneltest
