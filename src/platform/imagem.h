#pragma once

// Decoding of the pictures the program carries: PNG, and animated GIF frame by frame
// with each frame's place, delay and disposal. libpng and giflib on Linux, the Windows
// Imaging Component on Windows.

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmarin::platform {

// Pixels from the top row down, four bytes each: red, green, blue, alpha (not premultiplied).
struct Imagem {
  int largura = 0;
  int altura = 0;
  std::vector<std::uint8_t> rgba;

  bool operator==(const Imagem&) const = default;
};

// One frame as the file stores it: its own rectangle of the logical screen, its pixels
// (transparent palette entries with alpha 0), its delay in hundredths of a second and
// its disposal method (0 when the file gives none).
struct QuadroGIF {
  int x = 0;
  int y = 0;
  Imagem imagem;
  int atraso = 0;
  int disposicao = 0;
};

struct GIF {
  int largura = 0;  // the logical screen
  int altura = 0;
  std::vector<QuadroGIF> quadros;
};

[[nodiscard]] base::Result<Imagem> DecodificarPNG(std::string_view bytes);
// Fails on a broken file or one without frames.
[[nodiscard]] base::Result<GIF> DecodificarGIF(std::string_view bytes);

}  // namespace velmarin::platform
