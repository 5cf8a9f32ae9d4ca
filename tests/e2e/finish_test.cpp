// The finishing step of the elevated service commands, including the success path that the
// whole program cannot reach in this build.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "main/entry.h"
#include "testkit/testkit.h"

namespace velmarin::entry {
namespace {

// One call of finish: `err` is the input, with nullopt meaning success, and the other fields are
// what must come back. The stream texts end in a line feed while `file` holds the same message
// without one, so success is "ok\n" on stdout but "ok" in the file.
struct Case {
  const char* name;
  std::optional<base::Error> err;
  int status;
  std::string out, errText, file;
};

TEST(Finish, ReportsOnTheStreamsAndInTheResultFile) {
  testkit::TempDir tmp;
  const Case cases[] = {
      {"success", std::nullopt, 0, "ok\n", "", "ok"},
      {"failure", base::wrap("instalar serviço", base::Error("acesso negado")), 1, "",
       "instalar serviço: acesso negado\n", "instalar serviço: acesso negado"},
  };
  for (const auto& c : cases) {
    std::filesystem::path result = tmp / c.name;
    // These 100 bytes are longer than either expected text, so a write that left the old tail in
    // place would fail the content comparison.
    testkit::writeFile(result, std::string(100, 'x'));
    testkit::ScopedEnv env("VELMARIN_BACKUP_RESULT", result.string());
    ::mode_t old = ::umask(077);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int status = finish(c.err);
    // Both captures end before the first EXPECT, because gtest prints failures to stdout and they
    // would be swallowed.
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    ::umask(old);
    EXPECT_EQ(status, c.status) << c.name;
    EXPECT_EQ(out, c.out) << c.name;
    EXPECT_EQ(err, c.errText) << c.name;
    EXPECT_EQ(testkit::readFile(result), c.file) << c.name;
    struct stat st {};
    ASSERT_EQ(::stat(result.c_str(), &st), 0);
    // Under the 077 umask a file newly created with mode 0644 would come out as 0600, yet the
    // result must still end up as 0644.
    EXPECT_EQ(st.st_mode & 07777, 0644u) << c.name;
  }
}

// Runs finish with stdout and stderr captured; returns the status.
int finishQuietly(const std::optional<base::Error>& err) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  int status = finish(err);
  (void)testing::internal::GetCapturedStdout();
  (void)testing::internal::GetCapturedStderr();
  return status;
}

TEST(Finish, NoResultFileUnlessTheVariableNamesOne) {
  testkit::TempDir tmp;
  std::filesystem::path cwd = std::filesystem::current_path();
  // The working directory becomes the empty folder, so a file written under a relative name would
  // show up in the final check.
  std::filesystem::current_path(tmp.path());
  for (const std::optional<std::string>& value : {std::optional<std::string>(), std::optional<std::string>("")}) {
    testkit::ScopedEnv env("VELMARIN_BACKUP_RESULT", value);
    EXPECT_EQ(finishQuietly(std::nullopt), 0);
    EXPECT_EQ(finishQuietly(base::Error("falhou")), 1);
  }
  // The directory is process-wide, so it is restored before `tmp` goes away and other tests run.
  std::filesystem::current_path(cwd);
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

TEST(Finish, UnwritableResultFileIsIgnored) {
  testkit::TempDir tmp;
  testkit::writeFile(tmp / "file", "");
  // The parent is a regular file, so creating the result fails even for root, which permission
  // bits would not ensure.
  testkit::ScopedEnv env("VELMARIN_BACKUP_RESULT", (tmp / "file" / "result.txt").string());
  EXPECT_EQ(finishQuietly(std::nullopt), 0);
  EXPECT_EQ(finishQuietly(base::Error("falhou")), 1);
}

// An elevated copy writes with full rights: a link planted under the result name in a shared
// temporary folder must be replaced, never followed.
TEST(Finish, ResultFileNeverFollowsALinkPlantedUnderItsName) {
  testkit::TempDir tmp;
  std::filesystem::path victim = tmp / "victim";
  testkit::writeFile(victim, "precious");
  std::filesystem::path result = tmp / "velmarin-backup-ensure.txt";
  std::filesystem::create_symlink(victim, result);
  testkit::ScopedEnv env("VELMARIN_BACKUP_RESULT", result.string());
  EXPECT_EQ(finishQuietly(base::Error("falhou")), 1);
  EXPECT_EQ(testkit::readFile(victim), "precious");
  // Reading through a link would also give the new text, so the link itself must be gone.
  EXPECT_FALSE(std::filesystem::is_symlink(result));
  EXPECT_EQ(testkit::readFile(result), "falhou");
}

}  // namespace
}  // namespace velmarin::entry
