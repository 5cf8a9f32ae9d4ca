#pragma once

// Version texts of releases: their canonical form and their order.

#include <string>
#include <string_view>

namespace velmarin::updater {

// Trimmed, each dot-separated piece trimmed and, when it is a decimal integer, written in
// plain decimal ("01.+0. 28" gives "1.0.28"); an empty text gives "0".
[[nodiscard]] std::string Normalizar(std::string_view versao);

// 1 when a is newer than b, -1 when older, 0 when equal. Pieces compare as integers; a
// missing piece or one that is not an integer counts as 0 ("2.0.0-beta" is 2.0.0).
[[nodiscard]] int Comparar(std::string_view a, std::string_view b);

}  // namespace velmarin::updater
