// The token vault over real files: protection bound to the machine key, the token file written
// and read by separate processes, and the machine key created once under a race.

#include "secret/vault.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/posix_child.h"
#include "testkit/testkit.h"

namespace velmarin::secret {
namespace {

namespace fs = std::filesystem;
using posixtest::Child;

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

unsigned modeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

class Vault : public ::testing::Test {
 protected:
  testkit::TempDir tmp_;
  testkit::ScopedEnv programData_{"ProgramData", tmp_.path().string()};
  fs::path dataDir_ = tmp_ / "VelmarinBackup";
  fs::path tokenFile_ = dataDir_ / "token.dpapi";
  fs::path keyFile_ = dataDir_ / "machine.key";
};

TEST_F(Vault, ProtectRoundTripsAnyBytes) {
  std::string binary(1000, '\0');
  for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 7);
  for (const std::string& plain : {std::string(), std::string("vbk_abc"), binary}) {
    auto blob = Protect(bytesOf(plain));
    ASSERT_TRUE(blob) << blob.error().text();
    // "VMK1", the 24-byte nonce, the 16-byte authenticator, then the sealed bytes.
    ASSERT_EQ(blob->size(), 4 + 24 + 16 + plain.size());
    EXPECT_EQ(std::string(blob->begin(), blob->begin() + 4), "VMK1");
    auto back = Unprotect(*blob);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, bytesOf(plain));
  }
}

TEST_F(Vault, SameBytesSealDifferentlyEachTime) {
  auto a = Protect(bytesOf("senha"));
  auto b = Protect(bytesOf("senha"));
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
}

TEST_F(Vault, ZeroLengthBlobGivesEmptyBytes) {
  auto back = Unprotect(Bytes{});
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->empty());
}

TEST_F(Vault, MachineKeyIsThirtyTwoBytesReadableByLocalAccounts) {
  ::mode_t old = ::umask(077);
  auto blob = Protect(bytesOf("x"));
  ::umask(old);
  ASSERT_TRUE(blob);
  EXPECT_EQ(fs::file_size(keyFile_), 32u);
  EXPECT_EQ(modeOf(keyFile_), 0644u);
}

TEST_F(Vault, BlobFromAnotherMachineFails) {
  auto blob = Protect(bytesOf("vbk_segredo"));
  ASSERT_TRUE(blob);
  testkit::TempDir otherMachine;
  testkit::ScopedEnv there("ProgramData", otherMachine.path().string());
  ASSERT_TRUE(Protect(bytesOf("their own key")));
  auto back = Unprotect(*blob);
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().text(), "dados protegidos por outra máquina ou danificados");
}

TEST_F(Vault, DamagedBlobsFail) {
  auto good = Protect(bytesOf("vbk_segredo"));
  ASSERT_TRUE(good);
  struct Case {
    const char* name;
    std::size_t flipAt;  // byte to change; npos cuts the blob instead
    std::size_t keep;
  };
  const std::size_t n = good->size();
  const Case cases[] = {
      {"magic", 0, n},
      {"nonce", 10, n},
      {"authenticator", 30, n},
      {"sealed bytes", n - 1, n},
      {"cut short", std::string::npos, 20},
      {"cut by one", std::string::npos, n - 1},
  };
  for (const auto& c : cases) {
    Bytes blob(good->begin(), good->begin() + static_cast<std::ptrdiff_t>(c.keep));
    if (c.flipAt != std::string::npos) blob[c.flipAt] ^= 0x01;
    EXPECT_FALSE(Unprotect(blob)) << c.name;
  }
}

TEST_F(Vault, UnprotectWithoutAKeyFailsAndCreatesNone) {
  Bytes blob = bytesOf("VMK1");
  blob.resize(60, 0);
  EXPECT_FALSE(Unprotect(blob));
  EXPECT_FALSE(fs::exists(keyFile_));
}

TEST_F(Vault, DamagedKeyFileIsAnError) {
  fs::create_directories(dataDir_);
  testkit::writeFile(keyFile_, "short");
  auto blob = Protect(bytesOf("x"));
  ASSERT_FALSE(blob);
  EXPECT_EQ(blob.error().text(), "chave da máquina danificada: " + keyFile_.string());
}

TEST_F(Vault, MissingTokenFileLoadsAsEmpty) {
  auto token = Load();
  ASSERT_TRUE(token) << token.error().text();
  EXPECT_EQ(*token, "");
}

TEST_F(Vault, TokenSavedByOneProcessLoadsInAnother) {
  Child saver([](const Child::Link&) { return Save("vbk_7f3a9c") ? 0 : 1; });
  ASSERT_EQ(saver.wait(), 0);
  EXPECT_EQ(modeOf(tokenFile_), 0600u);
  Child loader([](const Child::Link& link) {
    auto t = Load();
    link.send(t ? *t : "erro: " + t.error().text());
    return 0;
  });
  EXPECT_EQ(loader.receive(), "vbk_7f3a9c");
  // The file holds the sealed token, never the token itself.
  EXPECT_EQ(testkit::readFile(tokenFile_).find("vbk_7f3a9c"), std::string::npos);
}

TEST_F(Vault, ShorterTokenReplacesALongerOneCompletely) {
  ASSERT_TRUE(Save(std::string(500, 'L')));
  ASSERT_TRUE(Save("curto"));
  EXPECT_EQ(fs::file_size(tokenFile_), 4 + 24 + 16 + 5u);
  auto token = Load();
  ASSERT_TRUE(token);
  EXPECT_EQ(*token, "curto");
  // Nothing but the key and the token is left in the folder.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dataDir_)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"machine.key", "token.dpapi"}));
}

TEST_F(Vault, UnreadableTokenFileFailsAndStaysInPlace) {
  fs::create_directories(dataDir_);
  testkit::writeFile(tokenFile_, "not a protected blob at all, just text");
  EXPECT_FALSE(Load());
  EXPECT_TRUE(fs::exists(tokenFile_));
  ASSERT_TRUE(Save("novo"));
  EXPECT_EQ(Load().value_or("?"), "novo");
}

TEST_F(Vault, TokenPathThatIsAFolderGivesAnError) {
  fs::create_directories(tokenFile_);
  EXPECT_FALSE(Load());
  EXPECT_FALSE(Save("x"));
}

TEST_F(Vault, UnusableDataFolderGivesTheDataFolderError) {
  testkit::writeFile(tmp_ / "file", "");
  testkit::ScopedEnv programData("ProgramData", (tmp_ / "file").string());
  auto loaded = Load();
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().text().starts_with("criar pasta de dados: ")) << loaded.error().text();
  auto saved = Save("x");
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().text().starts_with("criar pasta de dados: ")) << saved.error().text();
  EXPECT_FALSE(Protect(bytesOf("x")));
}

TEST_F(Vault, ProcessesRacingToCreateTheKeyShareOne) {
  // Several rounds, each on a fresh folder, with the children released together.
  constexpr int kRounds = 5;
  constexpr int kProcesses = 6;
  for (int round = 0; round < kRounds; ++round) {
    testkit::TempDir machine;
    testkit::ScopedEnv env("ProgramData", machine.path().string());
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<std::unique_ptr<Child>> children;
    for (int i = 0; i < kProcesses; ++i) {
      children.push_back(std::make_unique<Child>([&gate, i, &machine](const Child::Link&) {
        ::close(gate[1]);
        char c;
        (void)::read(gate[0], &c, 1);  // returns when the parent closes the gate
        auto blob = Protect(bytesOf("token " + std::to_string(i)));
        if (!blob) return 1;
        testkit::writeFile(machine / ("blob" + std::to_string(i)), std::string(blob->begin(), blob->end()));
        return 0;
      }));
    }
    ::close(gate[0]);
    ::close(gate[1]);
    for (auto& c : children) ASSERT_EQ(c->wait(), 0) << "round " << round;

    fs::path dir = machine / "VelmarinBackup";
    int files = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
      ++files;
      EXPECT_EQ(e.path().filename(), "machine.key");
    }
    EXPECT_EQ(files, 1) << "round " << round;
    for (int i = 0; i < kProcesses; ++i) {
      std::string blob = testkit::readFile(machine / ("blob" + std::to_string(i)));
      auto plain = Unprotect(Bytes(blob.begin(), blob.end()));
      ASSERT_TRUE(plain) << "round " << round << " child " << i;
      EXPECT_EQ(*plain, bytesOf("token " + std::to_string(i)));
    }
  }
}

}  // namespace
}  // namespace velmarin::secret
