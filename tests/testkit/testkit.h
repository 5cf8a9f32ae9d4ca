#pragma once

// Shared helpers for the tests: a private temporary folder per test, scoped
// environment changes and polling for a condition with a time limit.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace velmarin::testkit {

// A fresh folder under the system temp folder, removed with everything in it at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) an environment variable and restores it at destruction.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Polls `pred` every 10 ms until it holds or `timeout` passes; returns its last answer.
bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

// Whether files and folders keep the POSIX permission bits a program gives them (not on
// Windows, where access lists govern and the bits read back are always the same).
[[nodiscard]] bool hasPermissionBits();

// Whether this Windows program runs under Wine (never on other systems): for the few cases
// where Wine behaves unlike Windows, skipped with the reason named.
[[nodiscard]] bool underWine();

void writeFile(const std::filesystem::path& path, const std::string& content);
[[nodiscard]] std::string readFile(const std::filesystem::path& path);

}  // namespace velmarin::testkit
