#pragma once

// Keys and signatures made by the real minisign command for the test run.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"
#include "testkit/testkit.h"

namespace velmarin::testkit {

namespace fs = std::filesystem;

inline void minisign(const std::vector<std::string>& args) {
  auto r = platform::RunCollecting({.program = "/usr/bin/minisign", .args = args});
  ASSERT_TRUE(r.has_value()) << r.error().text();
  ASSERT_EQ(r->exitCode, 0) << r->output;
}

// A key pair made by minisign for this run, and signatures it makes with it.
struct Chaves {
  fs::path pub, sec;

  Chaves(const testkit::TempDir& dir, const std::string& nome)
      : pub(dir / (nome + ".pub")), sec(dir / (nome + ".key")) {
    minisign({"-G", "-W", "-p", pub.string(), "-s", sec.string()});
  }

  [[nodiscard]] std::string publica() const { return testkit::readFile(pub); }

  [[nodiscard]] std::string assinar(const fs::path& arquivo, const std::string& comentario, bool legado) const {
    const fs::path sig = arquivo.string() + ".minisig";
    std::vector<std::string> args = {"-S", "-s",         sec.string(), "-m",      arquivo.string(),
                                     "-x", sig.string(), "-t",         comentario};
    if (legado) args.push_back("-l");
    minisign(args);
    return testkit::readFile(sig);
  }
};

}  // namespace velmarin::testkit
