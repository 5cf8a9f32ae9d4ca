#pragma once

// Small pieces every Win32 source of the platform layer needs: UTF-8 ⇄ UTF-16 for the
// wide-character API, system errors as error values, environment reads, and an owning
// kernel handle.

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmarin::platform::win {

// The system's error code, carried as the payload of the errors made below.
struct WinError {
  DWORD code;
};

[[nodiscard]] std::wstring widen(std::string_view utf8);
[[nodiscard]] std::string narrow(std::wstring_view utf16);

// The system's own text for an error code, without the trailing line end; "erro do
// Windows <code>" when the system has none.
[[nodiscard]] std::string systemMessage(DWORD code);

// The system's text for the code, with the code as payload; with `what`, "<what>: <text>".
[[nodiscard]] base::Error systemError(DWORD code);
[[nodiscard]] base::Error systemError(std::string_view what, DWORD code);
// The same for the calling thread's last error.
[[nodiscard]] base::Error lastError();
[[nodiscard]] base::Error lastError(std::string_view what);

// The variable's value from the process environment; nothing when it is not set.
[[nodiscard]] std::optional<std::wstring> getEnv(const wchar_t* name);

// The system folder (C:\Windows\System32 on a usual install), asked of the system, never
// taken from the environment.
[[nodiscard]] std::wstring systemDirectory();
// Windows PowerShell in the system folder, never found through a search of PATH or the
// current folder.
[[nodiscard]] std::string powerShellPath();

// The user this process runs as, read from its token; the SID lives as long as the object.
class ProcessUser {
 public:
  [[nodiscard]] static base::Result<ProcessUser> Current();
  [[nodiscard]] PSID sid() const;

 private:
  std::vector<std::uint64_t> token_;  // a TOKEN_USER and the SID after it, suitably aligned
};

// A kernel handle closed when it goes out of scope (null and INVALID_HANDLE_VALUE hold nothing).
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE h) : h_(h) {}
  UniqueHandle(UniqueHandle&& o) noexcept : h_(o.release()) {}
  UniqueHandle& operator=(UniqueHandle&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  [[nodiscard]] HANDLE get() const { return h_; }
  [[nodiscard]] bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(HANDLE h = nullptr) {
    if (valid()) CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace velmarin::platform::win
