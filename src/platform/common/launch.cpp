#include "platform/launch.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace velmarin::platform {
namespace {

constexpr std::array<std::string_view, 5> kPalavrasMinimizado = {"minimized", "-minimized", "--minimized", "background",
                                                                 "--background"};

std::string normalizar(std::string_view arg) {
  constexpr std::string_view kBlanks = " \t\n\v\f\r";
  std::size_t first = arg.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  std::size_t last = arg.find_last_not_of(kBlanks);
  std::string out(arg.substr(first, last - first + 1));
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; });
  return out;
}

}  // namespace

bool ModoMinimizado(std::span<const std::string> args) {
  return std::ranges::any_of(args, [](const std::string& arg) {
    return std::ranges::find(kPalavrasMinimizado, normalizar(arg)) != kPalavrasMinimizado.end();
  });
}

}  // namespace velmarin::platform
