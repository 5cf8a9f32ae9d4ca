#pragma once

// Small helpers of the POSIX implementation: an owned descriptor, the system's error text for
// a call on a path, and a complete write.

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace velmarin::platform::posix {

// A descriptor closed when it goes out of scope.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  // Hands the descriptor over; it will not be closed here.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// "<op> <path>: <system error text>".
[[nodiscard]] inline base::Error sysError(std::string_view op, const std::filesystem::path& path, int err) {
  return base::Error(std::string(op) + " " + path.string() + ": " + std::strerror(err));
}

// Writes all of `data`, retrying short and interrupted writes.
[[nodiscard]] inline base::Result<> writeAll(int fd, std::span<const std::byte> data,
                                             const std::filesystem::path& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(sysError("write", path, errno));
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace velmarin::platform::posix
