/*
 * Fills buffers from the system's random generator and turns such bytes into text tokens fit for a
 * URL. RandomToken draws through RandomBytes, encodes in two calls (size first, then text), wipes
 * the raw bytes and rewrites the base64 alphabet. A failure at either stage gives an error, not a
 * partial token.
 */
#include "platform/random.h"

#include <windows.h>
// After windows.h, which it needs for its types.
#include <bcrypt.h>
#include <wincrypt.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/win/win32.h"

namespace velmarin::platform {

base::Result<> RandomBytes(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    // BCryptGenRandom counts in a ULONG, so a span longer than 4294967295 bytes is filled in
    // several rounds.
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

base::Result<std::string> RandomToken(std::size_t bytes) {
  std::vector<std::uint8_t> raw(bytes);
  VB_TRY(RandomBytes(raw));
  const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
  DWORD size = 0;
  std::string out;
  if (CryptBinaryToStringA(raw.data(), static_cast<DWORD>(raw.size()), flags, nullptr, &size)) {
    out.resize(size);
    if (!CryptBinaryToStringA(raw.data(), static_cast<DWORD>(raw.size()), flags, out.data(), &size)) size = 0;
  }
  const DWORD err = GetLastError();
  SecureZeroMemory(raw.data(), raw.size());
  if (size == 0 && !raw.empty()) return base::fail(win::systemError("CryptBinaryToStringA", err));
  // For 32 bytes this is 44 characters, the last one '=', so the token ends up 43 long.
  out.resize(size);  // without the terminating null
  // Standard base64 to its URL-safe, unpadded form.
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

}  // namespace velmarin::platform
