#pragma once

// A virtual X display of the test's own, on a display number no other X server of this
// machine uses, ended with the test.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/process.h"
#include "testkit/testkit.h"

namespace velmarin::paneltest {

// The program's path in the usual folders, or an empty path.
inline std::filesystem::path programa(const std::string& nome) {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    if (std::filesystem::exists(std::filesystem::path(dir) / nome)) return std::filesystem::path(dir) / nome;
  }
  return {};
}

class Xvfb {
 public:
  // Starts Xvfb (which must exist) and waits for its socket.
  void iniciar(int largura, int altura) {
    namespace fs = std::filesystem;
    for (int n = 100 + ::getpid() % 400;; ++n) {
      if (!fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) && !fs::exists("/tmp/.X" + std::to_string(n) + "-lock")) {
        display_ = ":" + std::to_string(n);
        break;
      }
    }
    auto x = platform::Process::Start(
        {.program = programa("Xvfb").string(),
         .args = {display_, "-screen", "0", std::to_string(largura) + "x" + std::to_string(altura) + "x24", "-nolisten",
                  "tcp"}});
    ASSERT_TRUE(x) << x.error().text();
    x_.emplace(std::move(*x));
    ASSERT_TRUE(testkit::waitFor([&] { return fs::exists("/tmp/.X11-unix/X" + display_.substr(1)); },
                                 std::chrono::seconds(90)));
  }

  [[nodiscard]] const std::string& display() const { return display_; }

 private:
  std::string display_;
  std::optional<platform::Process> x_;
};

}  // namespace velmarin::paneltest
