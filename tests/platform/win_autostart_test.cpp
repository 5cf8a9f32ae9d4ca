// The per-user Run value: written with the running executable's quoted path, read back by
// Windows' own command-line rules as one argument, replaced, removed, and reported missing.

#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which it relies on.
#include <shellapi.h>

#include <filesystem>
#include <optional>

#include "platform/autostart.h"
#include "platform/executable.h"
#include "testkit/testkit.h"
#include "win_testing.h"

namespace velmarin::platform {
namespace {

namespace fs = std::filesystem;

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
// The tests read the registry directly, so this has to be the very name EnableAutostart writes
// under.
constexpr const wchar_t* kValue = L"VelmarinBackup";

struct RunValue {
  DWORD type = 0;
  std::wstring data;
};

// Any failure to read counts as "no value", not only a missing one.
std::optional<RunValue> readRunValue() {
  DWORD type = 0;
  DWORD size = 0;
  // Without a buffer the call only reports the type and the size in bytes. RRF_NOEXPAND keeps the
  // text as stored, with variables such as %PATH% left unexpanded.
  if (RegGetValueW(HKEY_CURRENT_USER, kRunKey, kValue, RRF_RT_ANY | RRF_NOEXPAND, &type, nullptr, &size) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::wstring data(size / sizeof(wchar_t), L'\0');
  RegGetValueW(HKEY_CURRENT_USER, kRunKey, kValue, RRF_RT_ANY | RRF_NOEXPAND, &type, data.data(), &size);
  // The size includes the terminator: "ab" is 6 bytes, so 3 characters are read and the string is
  // cut back to 2. Otherwise comparisons with ordinary strings would fail.
  data.resize(wcsnlen(data.c_str(), data.size()));
  return RunValue{type, data};
}

// Returns void because a fatal ASSERT can only be used in a function that returns nothing.
void writeRunValue(const std::wstring& data) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  // The length is in bytes and must count the terminator, hence one more character than the text
  // has.
  RegSetValueExW(key, kValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                 static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
}

// The result is ignored on purpose, since having no value to delete is a normal start for a test.
void deleteRunValue() { RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, kValue); }

std::vector<std::wstring> splitLikeWindows(const std::wstring& line) {
  int count = 0;
  wchar_t** argv = CommandLineToArgvW(line.c_str(), &count);
  // The array and its strings are one allocation, so they are copied before the single LocalFree.
  std::vector<std::wstring> out(argv, argv + count);
  LocalFree(argv);
  return out;
}

// Keeps whatever Run value this user had and puts it back afterwards.
class WinAutostart : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value has to be read before it is deleted, or there would be nothing to put back.
    saved_ = readRunValue();
    deleteRunValue();
  }
  void TearDown() override {
    // Googletest runs this even after a failed ASSERT. Deleting first means that a user who had no
    // value ends up without one again.
    deleteRunValue();
    if (saved_) writeRunValue(saved_->data);
  }

 private:
  std::optional<RunValue> saved_;
};

TEST_F(WinAutostart, ValueStartsThisExecutableMinimized) {
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe);
  EXPECT_EQ(fs::path(win::widen(*exe)), wintest::programFolder() / "platform_win_autostart_test.exe");
  EXPECT_TRUE(fs::path(win::widen(*exe)).is_absolute());

  ASSERT_TRUE(EnableAutostart());
  auto command = AutostartCommand();
  ASSERT_TRUE(command);
  EXPECT_EQ(*command, "\"" + *exe + "\" tray --minimized");
  auto value = readRunValue();
  ASSERT_TRUE(value);
  EXPECT_EQ(value->type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(value->data, win::widen(*command));
}

TEST_F(WinAutostart, PathWithBlanksAndAccentsStaysOneArgument) {
  testkit::TempDir dir;
  fs::path exe = dir.path() / L"Program Files" / L"Velmarin Backup (ação)" / L"velmarin backup.exe";
  fs::create_directories(exe.parent_path());
  fs::copy_file(win::widen(wintest::helperPath()), exe);
  // The copied helper does the registering itself, so the value must name the copy's path, with
  // its blanks, accents and parentheses, and not this test program's.
  Process p = wintest::start(Command{.program = win::narrow(exe.wstring()), .args = {"autostart"}});
  // The output is read to its end before waiting; a child that fills the pipe would otherwise
  // block and never exit.
  wintest::readAll(p);
  ASSERT_EQ(p.wait().value(), 0);
  auto value = readRunValue();
  ASSERT_TRUE(value);
  EXPECT_EQ(splitLikeWindows(value->data), (std::vector<std::wstring>{exe.wstring(), L"tray", L"--minimized"}));
}

TEST_F(WinAutostart, EnableReplacesAnEarlierValue) {
  // The old value is made far longer than the new one, so any remainder left behind would show in
  // the comparison.
  writeRunValue(L"\"C:\\Old\\Place\\velmarin_backup.exe\" tray --minimized " + std::wstring(500, L'x'));
  ASSERT_TRUE(EnableAutostart());
  EXPECT_EQ(readRunValue()->data, win::widen(*AutostartCommand()));
}

TEST_F(WinAutostart, DisableRemovesTheValueAndReportsAMissingOne) {
  ASSERT_TRUE(EnableAutostart());
  ASSERT_TRUE(DisableAutostart());
  EXPECT_FALSE(readRunValue());
  auto again = DisableAutostart();
  ASSERT_FALSE(again);
  // The cast gives a null pointer for another kind of error, so this must stop the test before the
  // next line dereferences it.
  ASSERT_NE(base::as<win::WinError>(again.error()), nullptr);
  EXPECT_EQ(base::as<win::WinError>(again.error())->code, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(again.error().text(), win::systemMessage(ERROR_FILE_NOT_FOUND));
}

}  // namespace
}  // namespace velmarin::platform
