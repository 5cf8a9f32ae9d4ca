#pragma once

// A fresh folder that nobody but root can change, for the tests of what a privileged
// process agrees to start: it lives in a root-owned system folder (the usual temporary
// folder is world-writable, so nothing below it is ever trusted). Root only.

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace velmarin::testkit {

[[nodiscard]] inline bool runsAsRoot() { return ::geteuid() == 0; }

class ProtectedDir {
 public:
  ProtectedDir() {
    std::string pattern = "/var/lib/velmarin-test-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp " + pattern + " failed");
    path_ = pattern;
    std::filesystem::permissions(path_, std::filesystem::perms(0755));
  }
  ~ProtectedDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ProtectedDir(const ProtectedDir&) = delete;
  ProtectedDir& operator=(const ProtectedDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace velmarin::testkit
