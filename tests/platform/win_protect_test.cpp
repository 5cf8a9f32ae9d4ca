// DPAPI with the machine scope: round trips, damaged blobs, a blob sealed by another process
// of this machine, and one sealed in another Wine prefix (another machine).

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "platform/protect.h"
#include "testkit/testkit.h"
#include "win_testing.h"

namespace velmarin::platform {
namespace {

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Binary mode matters: text mode on Windows would turn "\r\n" into "\n" and stop at a 0x1A byte,
// damaging a blob. A file that cannot be opened gives empty bytes.
Bytes readBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

TEST(WinProtect, RoundTripsWithoutShowingThePlainBytes) {
  // The cases cover plain text, multi-byte characters, zero and high bytes, and a large input.
  const Bytes cases[] = {bytesOf("vbk_0123456789abcdef"), bytesOf("senha com acentuação — ·"),
                         Bytes{0, 1, 2, 0xff, 0, 0x80}, Bytes(100000, 0x5a)};
  for (const Bytes& plain : cases) {
    auto blob = ProtectMachine(plain);
    ASSERT_TRUE(blob) << blob.error().text();
    // No stretch of the blob may equal the plain bytes. An empty input cannot join these cases,
    // since std::search finds an empty pattern at the very beginning; it has its own test.
    EXPECT_EQ(std::search(blob->begin(), blob->end(), plain.begin(), plain.end()), blob->end());
    auto back = UnprotectMachine(*blob);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, plain);
  }
}

TEST(WinProtect, EmptyInputIsABlobThatOpensToEmpty) {
  auto blob = ProtectMachine({});
  ASSERT_TRUE(blob);
  EXPECT_FALSE(blob->empty());
  auto back = UnprotectMachine(*blob);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->empty());
  // Empty input also opens to empty, although sealing nothing gives a blob that is not empty.
  auto none = UnprotectMachine({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(WinProtect, DamagedBlobsFailWithTheSystemsError) {
  auto blob = ProtectMachine(bytesOf("token"));
  ASSERT_TRUE(blob);
  Bytes flipped = *blob;
  // Changes a single bit near the end and leaves the length alone; the next copy loses its last 8
  // bytes instead.
  flipped[flipped.size() - 5] ^= 0x01;
  Bytes cut(blob->begin(), blob->end() - 8);
  for (const Bytes& damaged : {flipped, cut, bytesOf("not a blob at all")}) {
    auto back = UnprotectMachine(damaged);
    ASSERT_FALSE(back);
    // The cast gives null for another kind of error, so it is asserted before the code is read
    // through it.
    ASSERT_NE(base::as<win::WinError>(back.error()), nullptr);
    EXPECT_EQ(back.error().text(), win::systemMessage(base::as<win::WinError>(back.error())->code));
  }
}

TEST(WinProtect, BlobSealedByAnotherProcessOfThisMachineOpens) {
  testkit::TempDir dir;
  Process p = wintest::start(wintest::helper({"protect", (dir / "blob").string(), "selado por outro processo"}));
  wintest::readAll(p);
  // The helper returns 0 only after sealing and writing went well, so the file is read after this
  // check.
  ASSERT_EQ(p.wait().value(), 0);
  auto back = UnprotectMachine(readBytes(dir / "blob"));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, bytesOf("selado por outro processo"));
}

TEST(WinProtect, BlobFromAnotherMachineFails) {
  auto path = win::getEnv(L"VELMARIN_FOREIGN_DPAPI_BLOB");
  if (!path || path->empty()) {
    GTEST_SKIP() << "VELMARIN_FOREIGN_DPAPI_BLOB names no blob; scripts/test-windows.sh seals one in a second prefix";
  }
  Bytes foreign = readBytes(std::filesystem::path(*path));
  // An empty file has to stop here, because UnprotectMachine opens empty input successfully and
  // the result would say nothing about the machine scope.
  ASSERT_FALSE(foreign.empty());
  auto back = UnprotectMachine(foreign);
  // The skip needs both a blob that opened and Wine. On Windows an opened blob goes on to fail the
  // expectation below.
  if (back && wintest::runningUnderWine()) {
    GTEST_SKIP() << "Wine's DPAPI derives its key from the user name only, not from a machine secret, so a blob "
                    "sealed in another prefix by the same user opens here";
  }
  EXPECT_FALSE(back);
}

}  // namespace
}  // namespace velmarin::platform
