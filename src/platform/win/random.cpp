#include "platform/random.h"

#include <windows.h>
// After windows.h, which it needs for its types.
#include <bcrypt.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <string>

namespace velmarin::platform {

base::Result<> RandomBytes(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const ULONG n = static_cast<ULONG>(std::min<std::size_t>(out.size(), ULONG_MAX));
    NTSTATUS st = BCryptGenRandom(nullptr, out.data(), n, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(st)) {
      char code[16];
      std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(st));
      return base::fail(std::string("gerar bytes aleatórios: NTSTATUS ") + code);
    }
    out = out.subspan(n);
  }
  return {};
}

}  // namespace velmarin::platform
