// The vault's machine key where DPAPI does not exist: its file, its damage, its creation
// under a race, and the token file shared by separate processes.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/posix_child.h"
#include "vault_fixture.h"

namespace velmarin::secret {
namespace {

namespace fs = std::filesystem;
using posixtest::Child;

// The mask drops the file type bits, so a regular file's 0100644 becomes 0644. When stat fails the
// zeroed struct gives 0, which equals none of the modes expected here.
unsigned modeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Holds just the path. Nothing exists there until a test calls Protect or writes the file itself.
class MachineKey : public Vault {
 protected:
  fs::path keyFile_ = dataDir_ / "machine.key";
};

TEST_F(MachineKey, BlobIsTheMagicTheNonceAndTheSealedBytes) {
  // The empty text is sealed like any other and gives a 44-byte blob; the 7 bytes of "vbk_abc"
  // give 51.
  for (const std::string& plain : {std::string(), std::string("vbk_abc")}) {
    auto blob = Protect(bytesOf(plain));
    ASSERT_TRUE(blob) << blob.error().text();
    // "VMK1", the 24-byte nonce, the 16-byte authenticator, then the sealed bytes.
    ASSERT_EQ(blob->size(), 4 + 24 + 16 + plain.size());
    EXPECT_EQ(std::string(blob->begin(), blob->begin() + 4), "VMK1");
  }
}

TEST_F(MachineKey, MachineKeyIsThirtyTwoBytesReadableByLocalAccounts) {
  ::mode_t old = ::umask(077);
  // Under umask 077 a file simply created with 0644 would end up 0600, so the mode expected below
  // has to hold whatever the caller's umask is. The umask belongs to the whole process and is put
  // back before an assertion can leave the test.
  auto blob = Protect(bytesOf("x"));
  ::umask(old);
  ASSERT_TRUE(blob);
  EXPECT_EQ(fs::file_size(keyFile_), 32u);
  EXPECT_EQ(modeOf(keyFile_), 0644u);
}

TEST_F(MachineKey, BlobFromAnotherMachineFails) {
  auto blob = Protect(bytesOf("vbk_segredo"));
  ASSERT_TRUE(blob);
  testkit::TempDir otherMachine;
  testkit::ScopedEnv there("ProgramData", otherMachine.path().string());
  // Gives the second folder a key of its own, so that Unprotect below fails on a wrong key and not
  // on a missing one.
  ASSERT_TRUE(Protect(bytesOf("their own key")));
  auto back = Unprotect(*blob);
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().text(), "dados protegidos por outra máquina ou danificados");
}

TEST_F(MachineKey, DamagedBlobsFail) {
  auto good = Protect(bytesOf("vbk_segredo"));
  ASSERT_TRUE(good);
  struct Case {
    const char* name;
    std::size_t flipAt;  // byte to change; npos cuts the blob instead
    std::size_t keep;
  };
  const std::size_t n = good->size();
  // The 11 bytes of text make n = 55: magic at 0 to 3, nonce at 4 to 27, authenticator at 28 to
  // 43, sealed bytes from 44. Each flip lands in the part it is named after, and keeping 20 bytes
  // cuts inside the nonce.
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
    // XOR with 1 is certain to change the byte, whatever its random value was.
    if (c.flipAt != std::string::npos) blob[c.flipAt] ^= 0x01;
    EXPECT_FALSE(Unprotect(blob)) << c.name;
  }
}

TEST_F(MachineKey, UnprotectWithoutAKeyFailsAndCreatesNone) {
  Bytes blob = bytesOf("VMK1");
  // 60 bytes are the 44 of overhead plus 16 sealed ones, so the blob has the right magic and a
  // plausible length. Reading must not create a key, since a new one could not open an existing
  // blob anyway.
  blob.resize(60, 0);
  EXPECT_FALSE(Unprotect(blob));
  EXPECT_FALSE(fs::exists(keyFile_));
}

TEST_F(MachineKey, DamagedKeyFileIsAnError) {
  fs::create_directories(dataDir_);
  // Five bytes in place of 32. Protect has to report this instead of making a new key, because
  // blobs sealed under the old key could no longer be opened.
  testkit::writeFile(keyFile_, "short");
  auto blob = Protect(bytesOf("x"));
  ASSERT_FALSE(blob);
  EXPECT_EQ(blob.error().text(), "chave da máquina danificada: " + keyFile_.string());
}

TEST_F(MachineKey, TokenSavedByOneProcessLoadsInAnother) {
  // The saver's exit code carries the result of Save, and waiting for it guarantees that the file
  // is complete before the loader starts.
  Child saver([](const Child::Link&) { return Save("vbk_7f3a9c") ? 0 : 1; });
  ASSERT_EQ(saver.wait(), 0);
  // The machine key is readable by local accounts (0644), so the token file needs this tighter
  // mode of its own.
  EXPECT_EQ(modeOf(tokenFile_), 0600u);
  Child loader([](const Child::Link& link) {
    auto t = Load();
    // On failure the error text is sent in place of the token, so the comparison in the parent
    // shows the reason.
    link.send(t ? *t : "erro: " + t.error().text());
    return 0;
  });
  EXPECT_EQ(loader.receive(), "vbk_7f3a9c");
  // The file holds the sealed token, never the token itself.
  EXPECT_EQ(testkit::readFile(tokenFile_).find("vbk_7f3a9c"), std::string::npos);
}

TEST_F(MachineKey, UnusableDataFolderLeavesNoPlaceForTheKey) {
  // ProgramData points at a regular file, so no folder can be created beneath it.
  testkit::writeFile(tmp_ / "file", "");
  testkit::ScopedEnv programData("ProgramData", (tmp_ / "file").string());
  EXPECT_FALSE(Protect(bytesOf("x")));
}

TEST_F(MachineKey, ProcessesRacingToCreateTheKeyShareOne) {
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
      // Every child inherits the gate's write end, and a read sees the end of the pipe only once
      // all copies are closed. Each child therefore closes its own copy first; the parent's copy
      // then holds them all back until the last child has been started.
      children.push_back(std::make_unique<Child>([&gate, i, &machine](const Child::Link&) {
        ::close(gate[1]);
        char c;
        (void)::read(gate[0], &c, 1);  // returns when the parent closes the gate
        auto blob = Protect(bytesOf("token " + std::to_string(i)));
        if (!blob) return 1;
        // The blob goes beside the VelmarinBackup folder, not into it, so that it does not count
        // among the files checked below.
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
      // A temporary file left by a process that lost the race would show up here under another
      // name.
      EXPECT_EQ(e.path().filename(), "machine.key");
    }
    EXPECT_EQ(files, 1) << "round " << round;
    for (int i = 0; i < kProcesses; ++i) {
      std::string blob = testkit::readFile(machine / ("blob" + std::to_string(i)));
      // The parent unseals with the key that ended up on disk. A child that had sealed with a key
      // later replaced by another process's would fail here.
      auto plain = Unprotect(Bytes(blob.begin(), blob.end()));
      ASSERT_TRUE(plain) << "round " << round << " child " << i;
      EXPECT_EQ(*plain, bytesOf("token " + std::to_string(i)));
    }
  }
}

}  // namespace
}  // namespace velmarin::secret
