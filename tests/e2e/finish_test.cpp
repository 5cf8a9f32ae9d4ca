// The finishing step of the elevated service commands, including the success path that the
// whole program cannot reach in this build.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "main/entry.h"
#include "testkit/testkit.h"

namespace velmarin::entry {
namespace {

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
    testkit::writeFile(result, std::string(100, 'x'));
    testkit::ScopedEnv env("VELMARIN_BACKUP_RESULT", result.string());
    ::mode_t old = ::umask(077);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int status = finish(c.err);
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    ::umask(old);
    EXPECT_EQ(status, c.status) << c.name;
    EXPECT_EQ(out, c.out) << c.name;
    EXPECT_EQ(err, c.errText) << c.name;
    EXPECT_EQ(testkit::readFile(result), c.file) << c.name;
    struct stat st {};
    ASSERT_EQ(::stat(result.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u) << c.name;
  }
}

}  // namespace
}  // namespace velmarin::entry
