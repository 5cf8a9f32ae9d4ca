#include "platform/letter_case.h"

#include <windows.h>

namespace velmarin::platform {

namespace {

// The code point in UTF-16: one unit, or a surrogate pair; 0 units for what is no code point.
int toUtf16(char32_t cp, wchar_t (&units)[2]) {
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  if (cp < 0x10000) {
    units[0] = static_cast<wchar_t>(cp);
    return 1;
  }
  if (cp > 0x10FFFF) return 0;
  const char32_t v = cp - 0x10000;
  units[0] = static_cast<wchar_t>(0xD800 + (v >> 10));
  units[1] = static_cast<wchar_t>(0xDC00 + (v & 0x3FF));
  return 2;
}

}  // namespace

// The invariant locale's mapping: the same on every machine, whatever the user's language.
char32_t lowerCase(char32_t letter) {
  wchar_t in[2];
  const int n = toUtf16(letter, in);
  if (n == 0) return letter;
  wchar_t out[2];
  const int m = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, in, n, out, 2, nullptr, nullptr, 0);
  if (m == 1 && n == 1) return out[0];
  if (m == 2 && n == 2 && out[0] >= 0xD800 && out[0] <= 0xDBFF && out[1] >= 0xDC00 && out[1] <= 0xDFFF) {
    return 0x10000 + ((static_cast<char32_t>(out[0]) - 0xD800) << 10) + (static_cast<char32_t>(out[1]) - 0xDC00);
  }
  // A mapping that changes the length (none in the invariant tables today) leaves the letter
  // as it was.
  return letter;
}

}  // namespace velmarin::platform
