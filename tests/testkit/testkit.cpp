/*
 * Implements folders and environment changes that their destructors undo, a polling wait, and
 * whole-file reads and writes in binary mode.
 */
#include "testkit/testkit.h"

#include "testkit/env.h"

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace velmarin::testkit {

TempDir::TempDir() {
  std::random_device rd;
  auto base = std::filesystem::temp_directory_path();
  for (int i = 0; i < 100; ++i) {
    auto candidate = base / ("velmarin-test-" + std::to_string(rd()));
    // False means the name is already taken, so the loop tries another number; other errors throw.
    if (std::filesystem::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("could not create a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  // Gives the owner's rights on the folder back first, in case a test removed them, as remove_all
  // needs them. The error code keeps the destructor from throwing.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

// The old value is read before the new one is set, and name_ has to be initialised before old_,
// which uses it.
ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)), old_(env::get(name_)) {
  env::set(name_, value);
}

ScopedEnv::~ScopedEnv() { env::set(name_, old_); }

bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Catches a condition that came true during the last sleep; with a zero timeout this is the one
  // call made.
  return pred();
}

void writeFile(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("could not write " + path.string());
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace velmarin::testkit
