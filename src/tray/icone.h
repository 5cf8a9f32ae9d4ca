#pragma once

// The icon's pictures: the embedded clouds scaled to the notification area's sizes and
// packed as Windows icon files (32-bit images with their alpha), the animation frames
// composed from the embedded GIF, and the folder where the icon files are written and
// loaded from at every start.

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/imagem.h"
#include "tray/app.h"

namespace velmarin::tray {

using platform::Imagem;

// The sizes in every icon file, in this order.
inline constexpr std::array<int, 6> kTamanhos = {16, 20, 24, 32, 40, 48};

// An n x n picture by box averaging, colours weighted by alpha so that transparent pixels
// do not darken the edges; the source is stretched to a square.
[[nodiscard]] Imagem resize(const Imagem& fonte, int n);
// One image block of an icon file: the 40-byte header, the colour rows bottom up in
// blue, green, red, alpha, and an all-zero mask.
[[nodiscard]] std::string dibIcon(const Imagem& img);
// An icon file holding the pictures in the given order.
[[nodiscard]] std::string encodeICO(const std::vector<Imagem>& imagens);

// The icon file of a PNG at the six sizes; nothing when the PNG cannot be read.
[[nodiscard]] std::optional<std::string> icoDePNG(std::string_view png);
// The same for an embedded picture ("icons/nuvem_azul.png").
[[nodiscard]] std::optional<std::string> cloudICO(std::string_view nome);

// The animation as it is seen: the canvas after each frame, and how long it stays.
struct Quadros {
  std::vector<Imagem> telas;
  std::vector<std::chrono::milliseconds> delays;
};
// Plays the frames over a transparent canvas of the logical screen, honouring each
// frame's disposal; a delay of 0 counts as 100 ms, and none is shorter than 40 ms.
[[nodiscard]] Quadros comporQuadros(const platform::GIF& gif);

struct Animacao {
  std::vector<std::string> icos;
  std::vector<std::chrono::milliseconds> delays;
};
// The icon files of the embedded animation's frames.
[[nodiscard]] base::Result<Animacao> syncFrames();

// "velmarin-backup-icones" in the user's private temporary folder.
[[nodiscard]] std::filesystem::path pastaIcones();

// Writes the icon files into `pasta` (idle.ico, running.ico, error.ico, sync_00.ico, …)
// and loads them. A still picture that cannot be written or loaded fails the whole; the
// animation is cut short at a frame that cannot be written and left out altogether
// when a frame cannot be loaded.
[[nodiscard]] base::Result<Figuras> loadIcons(const std::filesystem::path& pasta);

}  // namespace velmarin::tray
