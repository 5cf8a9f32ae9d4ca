#pragma once

// Which system this build runs on, for the few rules of the portable code that follow the
// system's own (which characters a file name may hold, say).

namespace velmarin::platform {

#ifdef _WIN32
inline constexpr bool kWindows = true;
#else
inline constexpr bool kWindows = false;
#endif

}  // namespace velmarin::platform
