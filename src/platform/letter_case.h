#pragma once

// Lower case as this system maps it. Names that differ only in case are one name on
// Windows' file system, so the program folds them the way the system does: through
// Windows' own case tables there, through the C library's UTF-8 locale elsewhere.

namespace velmarin::platform {

// The lower-case form of a Unicode code point; the code point itself when it has none or
// when it is not a letter.
[[nodiscard]] char32_t lowerCase(char32_t letter);

}  // namespace velmarin::platform
