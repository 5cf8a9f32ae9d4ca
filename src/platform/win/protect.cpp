#include "platform/protect.h"

#include <windows.h>
// After windows.h, which it relies on.
#include <dpapi.h>

#include <climits>
#include <memory>

#include "platform/win/win32.h"

// DPAPI with the local-machine scope: any account of this machine opens what another sealed,
// and no other machine can. No entropy is used on either side, and no prompt may ever show.

namespace velmarin::platform {
namespace {

constexpr DWORD kProtectFlags = CRYPTPROTECT_UI_FORBIDDEN | CRYPTPROTECT_LOCAL_MACHINE;  // 5
constexpr DWORD kUnprotectFlags = CRYPTPROTECT_UI_FORBIDDEN;                             // 1

// An empty input still points somewhere: some DPAPI implementations (Wine's among them)
// refuse a null pointer even with a zero count.
DATA_BLOB blobFrom(std::span<const std::uint8_t> bytes) {
  static const BYTE kNothing = 0;
  return DATA_BLOB{static_cast<DWORD>(bytes.size()),
                   const_cast<BYTE*>(bytes.empty() ? &kNothing : reinterpret_cast<const BYTE*>(bytes.data()))};
}

struct LocalFreeDeleter {
  void operator()(BYTE* p) const { LocalFree(p); }
};

// Copies the system's output buffer into one the caller owns; the system's one is freed
// whether or not the copy succeeds.
Bytes takeOutput(const DATA_BLOB& out) {
  std::unique_ptr<BYTE, LocalFreeDeleter> owned(out.pbData);
  return Bytes(out.pbData, out.pbData + out.cbData);
}

base::Result<> fitsDataBlob(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > UINT32_MAX) return base::fail(win::systemError(ERROR_INVALID_PARAMETER));
  return {};
}

}  // namespace

base::Result<Bytes> ProtectMachine(std::span<const std::uint8_t> plain) {
  VB_TRY(fitsDataBlob(plain));
  DATA_BLOB in = blobFrom(plain);
  DATA_BLOB out{};
  if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, kProtectFlags, &out)) {
    return base::fail(win::lastError());
  }
  return takeOutput(out);
}

base::Result<Bytes> UnprotectMachine(std::span<const std::uint8_t> blob) {
  if (blob.empty()) return Bytes{};
  VB_TRY(fitsDataBlob(blob));
  DATA_BLOB in = blobFrom(blob);
  DATA_BLOB out{};
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, kUnprotectFlags, &out)) {
    return base::fail(win::lastError());
  }
  return takeOutput(out);
}

}  // namespace velmarin::platform
