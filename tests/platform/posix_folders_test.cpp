// The machine's data folder: where it lives, how it is created, and what an unusable
// ProgramData gives.

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/folders.h"
#include "testkit/testkit.h"

namespace velmarin::platform {
namespace {

namespace fs = std::filesystem;

TEST(DataDir, CreatedWithItsParentsUnderProgramData) {
  testkit::TempDir dir;
  testkit::ScopedEnv env("ProgramData", (dir / "pd" / "mais").string());
  auto data = DataDir();
  ASSERT_TRUE(data) << data.error().text();
  EXPECT_EQ(*data, dir / "pd" / "mais" / "VelmarinBackup");
  for (const fs::path& made : {dir / "pd", dir / "pd" / "mais", *data}) {
    EXPECT_EQ(fs::status(made).permissions(), fs::perms(0755)) << made;
  }
}

TEST(DataDir, AnExistingFolderKeepsItsRights) {
  testkit::TempDir dir;
  fs::create_directories(dir / "VelmarinBackup");
  fs::permissions(dir / "VelmarinBackup", fs::perms(02775));
  testkit::ScopedEnv env("ProgramData", dir.path().string());
  ASSERT_TRUE(DataDir());
  EXPECT_EQ(fs::status(dir / "VelmarinBackup").permissions(), fs::perms(02775));
}

TEST(DataDir, UnusableProgramDataIsAnError) {
  testkit::TempDir dir;
  testkit::writeFile(dir / "arquivo", "x");
  testkit::ScopedEnv env("ProgramData", (dir / "arquivo").string());
  auto data = DataDir();
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error().text(), "criar pasta de dados: " + (dir / "arquivo").string() + ": File exists");
}

// With ProgramData empty the folder falls back to the system's program-data root.
TEST(DataDir, EmptyProgramDataUsesTheSystemRoot) {
  testkit::ScopedEnv env("ProgramData", "");
  const fs::path expected = ProgramDataDir() / "VelmarinBackup";
  const bool existed = fs::exists(expected);
  auto data = DataDir();
  if (data) {
    EXPECT_EQ(*data, expected);
    EXPECT_TRUE(fs::is_directory(expected));
  } else {
    EXPECT_TRUE(data.error().text().starts_with("criar pasta de dados: ")) << data.error().text();
  }
  std::error_code ec;
  if (!existed) fs::remove(expected, ec);  // only an empty folder this test made
}

}  // namespace
}  // namespace velmarin::platform
