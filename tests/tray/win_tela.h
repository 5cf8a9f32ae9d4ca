#pragma once

// What the screen shows, for the tests of the notification-area icon: a capture of the
// whole desktop, the picture an icon leaves wherever it is drawn, and the search for that
// picture in a capture.

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace velmarin::tray {

// The screen's pixels, rows top down, each 0x00RRGGBB.
struct Tela {
  int largura = 0;
  int altura = 0;
  std::vector<std::uint32_t> pixels;
  [[nodiscard]] std::uint32_t em(int x, int y) const { return pixels[static_cast<size_t>(y) * largura + x]; }
};

// The whole desktop as it is shown now; empty when it cannot be read.
[[nodiscard]] Tela capturarTela();

// Saves a capture as a 32-bit BMP file, for a person to look at.
[[nodiscard]] bool salvarBMP(const Tela& tela, const std::filesystem::path& arquivo);

// The pixels an icon covers whatever lies beneath it, drawn at `lado` x `lado`: those that
// come out the same over black and over white. Edges blended with the background are left out.
struct Molde {
  struct Ponto {
    int x;
    int y;
    std::uint32_t cor;
  };
  int lado = 0;
  std::vector<Ponto> pontos;
};
[[nodiscard]] Molde moldeDoIcone(HICON icone, int lado);

// Whether the picture lies with its top left corner at (x, y), every covered pixel within a
// small difference per colour.
[[nodiscard]] bool mostraEm(const Tela& tela, const Molde& molde, int x, int y);
// The first place, row by row, where the capture shows the picture.
[[nodiscard]] std::optional<POINT> procurar(const Tela& tela, const Molde& molde);

}  // namespace velmarin::tray
