#pragma once

// The vault's tests run with the machine's data folder in a private temporary folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "secret/vault.h"
#include "testkit/testkit.h"

namespace velmarin::secret {

inline Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

class Vault : public ::testing::Test {
 protected:
  testkit::TempDir tmp_;
  testkit::ScopedEnv programData_{"ProgramData", tmp_.path().string()};
  std::filesystem::path dataDir_ = tmp_ / "VelmarinBackup";
  std::filesystem::path tokenFile_ = dataDir_ / "token.dpapi";
};

}  // namespace velmarin::secret
