#include "platform/letter_case.h"

#include <limits>
#include <locale>
#include <stdexcept>

namespace velmarin::platform {

namespace {

// Unicode case mapping of the C library's UTF-8 locale; plain ASCII rules when the machine
// has none.
const std::ctype<wchar_t>& caseTable() {
  static const std::locale utf8 = [] {
    try {
      return std::locale("C.UTF-8");
    } catch (const std::runtime_error&) {
      return std::locale::classic();
    }
  }();
  return std::use_facet<std::ctype<wchar_t>>(utf8);
}

}  // namespace

char32_t lowerCase(char32_t letter) {
  if (letter > static_cast<char32_t>(std::numeric_limits<wchar_t>::max())) return letter;
  return static_cast<char32_t>(caseTable().tolower(static_cast<wchar_t>(letter)));
}

}  // namespace velmarin::platform
