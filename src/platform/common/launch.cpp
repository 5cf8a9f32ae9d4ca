/*
 * Decides from the command-line arguments whether to start minimized; one matching word in any
 * position is enough.
 */
#include "platform/launch.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "base/text.h"

namespace velmarin::platform {
namespace {

constexpr std::array<std::string_view, 5> kPalavrasMinimizado = {"minimized", "-minimized", "--minimized", "background",
                                                                 "--background"};

// The table is lowercase, so arguments are brought to that form first: --Minimized matches, while
// --minimized=1 does not.
std::string normalizar(std::string_view arg) { return base::lowerASCII(base::trim(arg)); }

}  // namespace

bool ModoMinimizado(std::span<const std::string> args) {
  return std::ranges::any_of(args, [](const std::string& arg) {
    return std::ranges::find(kPalavrasMinimizado, normalizar(arg)) != kPalavrasMinimizado.end();
  });
}

}  // namespace velmarin::platform
