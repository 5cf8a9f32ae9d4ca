// The XDG autostart entry: written with the running executable's path quoted so that a desktop
// reads back exactly that path, replaced in full, removed, and refused for a path that would
// break the entry's lines.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/autostart.h"
#include "testkit/testkit.h"

namespace velmarin::platform {
namespace {

namespace fs = std::filesystem;

// A copy of this test program re-executed with this variable set writes its own autostart
// entry and ends, so the tests can place the executable under any path they need.
constexpr const char* kChildVar = "VELMARIN_TEST_AUTOSTART_CHILD";
const bool kRanAsChild = [] {
  if (std::getenv(kChildVar) == nullptr) return false;
  std::_Exit(EnableAutostart() ? 0 : 1);
}();

// Runs a copy of this program placed at `exe` in autostart-child mode; its exit code.
int runCopyAt(const fs::path& exe) {
  fs::create_directories(exe.parent_path());
  fs::copy_file("/proc/self/exe", exe, fs::copy_options::overwrite_existing);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv(kChildVar, "1", 1);
    ::execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Reads the one argument in double quotes at the start of an Exec value the way a desktop
// does: the file's string escapes first, then the quoting rules.
std::string firstExecArgument(const std::string& exec, std::string* rest) {
  std::string unescaped;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    if (exec[i] == '\\' && i + 1 < exec.size() && exec[i + 1] == '\\') ++i;
    unescaped += exec[i];
  }
  std::string arg;
  std::size_t i = 1;
  for (; i < unescaped.size() && unescaped[i] != '"'; ++i) {
    if (unescaped[i] == '\\') ++i;
    if (unescaped[i] == '%') ++i;
    arg += unescaped[i];
  }
  *rest = unescaped.substr(i + 1);
  return arg;
}

std::string execLine(const fs::path& entry) {
  std::string text = testkit::readFile(entry);
  auto at = text.find("\nExec=");
  if (at == std::string::npos) return {};
  auto end = text.find('\n', at + 1);
  return text.substr(at + 6, end - at - 6);
}

class Autostart : public ::testing::Test {
 protected:
  testkit::TempDir tmp_;
  testkit::ScopedEnv config_{"XDG_CONFIG_HOME", (tmp_ / "config").string()};
  fs::path entry_ = tmp_ / "config" / "autostart" / "velmarin-backup.desktop";
};

TEST_F(Autostart, EntryStartsThisExecutableMinimized) {
  ASSERT_TRUE(EnableAutostart());
  auto command = AutostartCommand();
  ASSERT_TRUE(command);
  std::string exe = fs::read_symlink("/proc/self/exe").string();
  EXPECT_EQ(*command, "\"" + exe + "\" tray --minimized");
  EXPECT_EQ(testkit::readFile(entry_), "[Desktop Entry]\nType=Application\nName=Velmarin Backup\nExec=\"" + exe +
                                           "\" tray --minimized\nX-GNOME-Autostart-enabled=true\n");
}

TEST_F(Autostart, PathsWithBlanksAndSpecialCharactersStayOneArgument) {
  const char* folders[] = {"Program Files/Velmarin Backup", "a \"quoted\" $HOME `x` back\\slash 100%"};
  for (const char* folder : folders) {
    fs::path exe = tmp_ / folder / "velmarin backup";
    ASSERT_EQ(runCopyAt(exe), 0) << folder;
    std::string rest;
    EXPECT_EQ(firstExecArgument(execLine(entry_), &rest), exe.string()) << folder;
    EXPECT_EQ(rest, " tray --minimized") << folder;
  }
}

TEST_F(Autostart, PathWithALineBreakIsRefusedAndNothingWritten) {
  fs::path exe = tmp_ / "two\nlines" / "velmarin_backup";
  EXPECT_EQ(runCopyAt(exe), 1);
  EXPECT_FALSE(fs::exists(entry_));
}

TEST_F(Autostart, RewriteReplacesAStaleLongerEntry) {
  fs::create_directories(entry_.parent_path());
  testkit::writeFile(entry_, std::string(4096, '#') + "\nExec=/old/place/velmarin_backup\n");
  ASSERT_TRUE(EnableAutostart());
  std::string text = testkit::readFile(entry_);
  EXPECT_EQ(text.find('#'), std::string::npos);
  EXPECT_EQ(text.find("/old/place"), std::string::npos);
}

TEST_F(Autostart, DisableRemovesTheEntryAndReportsAMissingOne) {
  ASSERT_TRUE(EnableAutostart());
  ASSERT_TRUE(DisableAutostart());
  EXPECT_FALSE(fs::exists(entry_));
  auto again = DisableAutostart();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "remove " + entry_.string() + ": No such file or directory");
}

TEST_F(Autostart, UnusableConfigFolderGivesTheSystemError) {
  testkit::writeFile(tmp_ / "file", "");
  testkit::ScopedEnv config("XDG_CONFIG_HOME", (tmp_ / "file").string());
  auto r = EnableAutostart();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find((tmp_ / "file" / "autostart").string()), std::string::npos) << r.error().text();
}

}  // namespace
}  // namespace velmarin::platform
