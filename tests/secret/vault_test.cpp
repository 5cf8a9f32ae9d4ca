// The token vault over real files: any bytes round-trip through the machine-bound protection,
// and the token file is replaced whole, read back, and left alone when it cannot be read.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/path.h"
#include "vault_fixture.h"

namespace velmarin::secret {
namespace {

namespace fs = std::filesystem;

TEST_F(Vault, ProtectRoundTripsAnyBytes) {
  std::string binary(1000, '\0');
  // 7 shares no factor with 256, so the first 256 positions already take every byte value once,
  // zero included (1 gives 7, 37 gives 3).
  for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 7);
  for (const std::string& plain : {std::string(), std::string("vbk_abc"), binary}) {
    auto blob = Protect(bytesOf(plain));
    ASSERT_TRUE(blob) << blob.error().text();
    auto back = Unprotect(*blob);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, bytesOf(plain));
  }
}

// Equal plaintexts must not be recognisable from their stored blobs, so nobody may compare blobs
// to find out whether a secret changed.
TEST_F(Vault, SameBytesSealDifferentlyEachTime) {
  auto a = Protect(bytesOf("senha"));
  auto b = Protect(bytesOf("senha"));
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
}

// No bytes at all count as nothing stored and succeed, although they lack any header.
TEST_F(Vault, ZeroLengthBlobGivesEmptyBytes) {
  auto back = Unprotect(Bytes{});
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->empty());
}

// The fixture does not create the data folder, so this is the first-run state: an empty token and
// no error.
TEST_F(Vault, MissingTokenFileLoadsAsEmpty) {
  auto token = Load();
  ASSERT_TRUE(token) << token.error().text();
  EXPECT_EQ(*token, "");
}

TEST_F(Vault, ShorterTokenReplacesALongerOneCompletely) {
  ASSERT_TRUE(Save(std::string(500, 'L')));
  ASSERT_TRUE(Save("curto"));
  auto sealed = Protect(bytesOf("curto"));
  ASSERT_TRUE(sealed);
  // Sealing is different each time, so only the sizes can be compared. Bytes left over from the
  // 500-character token would make the file longer.
  EXPECT_EQ(fs::file_size(tokenFile_), sealed->size());
  auto token = Load();
  ASSERT_TRUE(token);
  EXPECT_EQ(*token, "curto");
  // No temporary file of the replacement is left beside the token.
  for (const auto& e : fs::directory_iterator(dataDir_)) {
    const std::string name = platform::toUtf8(e.path().filename());
    // Other files, such as the machine key, are allowed; a name that merely begins with the
    // token's is a leftover.
    EXPECT_TRUE(name == "token.dpapi" || !name.starts_with("token.dpapi")) << name;
  }
}

TEST_F(Vault, UnreadableTokenFileFailsAndStaysInPlace) {
  fs::create_directories(dataDir_);
  testkit::writeFile(tokenFile_, "not a protected blob at all, just text");
  EXPECT_FALSE(Load());
  EXPECT_TRUE(fs::exists(tokenFile_));
  // Saving does not depend on the old content being readable, so a new token recovers from a
  // damaged file.
  ASSERT_TRUE(Save("novo"));
  EXPECT_EQ(Load().value_or("?"), "novo");
}

TEST_F(Vault, TokenPathThatIsAFolderGivesAnError) {
  // Something does exist at the path, so Load must report an error and not the empty token of a
  // missing file.
  fs::create_directories(tokenFile_);
  EXPECT_FALSE(Load());
  EXPECT_FALSE(Save("x"));
}

TEST_F(Vault, UnusableDataFolderGivesTheDataFolderError) {
  testkit::writeFile(tmp_ / "file", "");
  testkit::ScopedEnv programData("ProgramData", (tmp_ / "file").string());
  auto loaded = Load();
  ASSERT_FALSE(loaded);
  // Only the prefix is compared, since the rest carries the cause. Load fails here too, although a
  // missing token file alone would be no error.
  EXPECT_TRUE(loaded.error().text().starts_with("criar pasta de dados: ")) << loaded.error().text();
  auto saved = Save("x");
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().text().starts_with("criar pasta de dados: ")) << saved.error().text();
}

// The data folder may sit under a folder whose name is not ASCII.
TEST_F(Vault, TokenUnderAFolderNamedWithAccents) {
  // The folder is not created here, so Save has to make both it and VelmarinBackup inside it.
  const fs::path root = tmp_.path() / platform::fromUtf8("Dados da Empresa — Cópias");
  testkit::ScopedEnv programData("ProgramData", platform::toUtf8(root));
  ASSERT_TRUE(Save("vbk_ação"));
  EXPECT_TRUE(fs::is_regular_file(root / "VelmarinBackup" / "token.dpapi"));
  EXPECT_EQ(Load().value_or("?"), "vbk_ação");
}

}  // namespace
}  // namespace velmarin::secret
