/*
 * Picks a content type by comparing a name's lower-cased extension with a small fixed table, with
 * a generic binary type as the fallback.
 */
#include "http/files.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace velmarin::http {

std::string_view ContentTypeFor(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
  }};
  const std::size_t dot = name.rfind('.');
  // A dot before the last slash belongs to a folder: "v1.js/app" has no extension and gets the
  // fallback.
  if (dot != std::string_view::npos && name.find('/', dot) == std::string_view::npos) {
    std::string ext(name.substr(dot));
    std::ranges::transform(ext, ext.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const auto& [suffix, type] : kTypes) {
      if (ext == suffix) return type;
    }
  }
  return "application/octet-stream";
}

}  // namespace velmarin::http
