#pragma once

// Small helpers of the POSIX implementation: an owned descriptor and a complete write.

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/text.h"

namespace velmarin::platform::posix {

// A descriptor closed when it goes out of scope.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd& operator=(UniqueFd&&) = delete;
  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  // Hands the descriptor over; it will not be closed here.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Writes all of `data`, retrying short and interrupted writes.
[[nodiscard]] inline base::Result<> writeAll(int fd, std::span<const std::byte> data,
                                             const std::filesystem::path& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(base::sysError("write", path, errno));
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace velmarin::platform::posix
