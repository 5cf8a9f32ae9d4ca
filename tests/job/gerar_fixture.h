#pragma once

// The surroundings of gerar in the archive tests: a destination folder, and a temporary
// folder of the test's own as the system's, with the lines the step reports.

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/system.h"
#include "relatorio.h"
#include "testkit/testkit.h"

namespace velmarin::job {

namespace fs = std::filesystem;

// The variable the system's temporary folder comes from.
inline constexpr const char* kVariavelTemp = platform::kWindows ? "TMP" : "TMPDIR";

class GerarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(destino);
    fs::create_directories(temp);
  }

  // Reported "Pasta temporária: <folder>", or nothing.
  std::optional<fs::path> pastaTemporaria() const {
    for (const auto& l : rel.linhas()) {
      if (l.starts_with("Pasta temporária: ")) return fs::path(l.substr(std::string("Pasta temporária: ").size()));
    }
    return std::nullopt;
  }

  testkit::TempDir dir;
  fs::path destino = dir / "destino";
  fs::path temp = dir / "tmp";
  testkit::ScopedEnv tmpdir{kVariavelTemp, temp.string()};
  Relatorio rel;
};

}  // namespace velmarin::job
