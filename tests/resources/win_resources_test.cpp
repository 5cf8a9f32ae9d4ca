// The resources the program carries, read back from this test program (which links the
// same resource object) the way Windows and Explorer read them.

#include <windows.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "platform/win/win32.h"

namespace {

using velmarin::platform::win::narrow;
using velmarin::platform::win::widen;

// The call returns the number of characters written without the terminator, so resizing to it cuts
// the unused rest of the buffer.
std::wstring ownPath() {
  std::wstring path(MAX_PATH, L'\0');
  path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return path;
}

class VersionBlock : public ::testing::Test {
 protected:
  // The assertions here are fatal, and GoogleTest skips the test body after a fatal failure in
  // SetUp, so the tests can rely on a filled block.
  void SetUp() override {
    const std::wstring path = ownPath();
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    ASSERT_GT(size, 0u) << "no version block";
    block_.resize(size);
    ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, block_.data()));
  }

  // A value of the block, "" when it is missing.
  std::string text(const std::string& name) {
    void* value = nullptr;
    UINT len = 0;
    // The eight hex digits select one string table by language and code page. A resource compiled
    // under another pair would make every name look missing.
    const std::wstring key = widen("\\StringFileInfo\\041604B0\\" + name);
    // A zero length has to be caught here, because `len` is unsigned and the `len - 1` below would
    // wrap to a huge size.
    if (!VerQueryValueW(block_.data(), key.c_str(), &value, &len) || len == 0) return "";
    // For string values the length counts characters including the terminating null, which is
    // dropped here.
    return narrow(std::wstring(static_cast<const wchar_t*>(value), len - 1));
  }

  // VerQueryValueW returns pointers into this buffer, so they are never freed and last only while
  // it is neither resized nor destroyed.
  std::vector<char> block_;
};

TEST_F(VersionBlock, NumbersAreTheReleaseAndTheBuild) {
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT len = 0;
  ASSERT_TRUE(VerQueryValueW(block_.data(), L"\\", reinterpret_cast<void**>(&fixed), &len));
  ASSERT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  // MAKELONG takes the low word first: the high word 1 is the major number and the low word 0 the
  // minor.
  EXPECT_EQ(fixed->dwFileVersionMS, MAKELONG(0, 1));   // 1.0
  // Low word 27 and high word 0, so together with the line above the version reads 1.0.0.27.
  EXPECT_EQ(fixed->dwFileVersionLS, MAKELONG(27, 0));  // .0.27
  EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
  EXPECT_EQ(fixed->dwProductVersionLS, fixed->dwFileVersionLS);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
}

TEST_F(VersionBlock, TextsAsExplorerShowsThem) {
  // The block stores these texts apart from the binary numbers checked above, so a new version or
  // build has to be changed in both tests.
  const std::pair<const char*, const char*> want[] = {
      {"FileDescription", "Velmarin Backup"},
      {"ProductName", "Velmarin Backup"},
      {"InternalName", "Velmarin Backup"},
      {"OriginalFilename", "velmarin_backup.exe"},
      {"FileVersion", "1.0.0.27"},
      {"ProductVersion", "1.0.0.27"},
      {"Comments", "Build 27 de 2026-10-15T12:57:51-03:00"},
      {"CompanyName", "Velmarin"},
      {"LegalCopyright", "© Velmarin. Todos os direitos reservados."},
  };
  for (const auto& [name, value] : want) EXPECT_EQ(text(name), value) << name;
}

// The icon group's directory as the resource holds it.
#pragma pack(push, 2)
struct GroupEntry {
  // With 2-byte packing an entry takes 4 + 4 + 4 + 2 = 14 bytes. Default alignment would pad it to
  // 16, and every entry after the first would be read from the wrong place.
  BYTE width, height, colors, reserved;
  WORD planes, bitCount;
  DWORD bytes;
  WORD id;
};
// Six bytes, directly followed by `count` entries, which is why `header + 1` points at the first
// of them.
struct GroupHeader {
  WORD reserved, type, count;
};
#pragma pack(pop)

TEST(AppIcon, EveryNumberHoldsEverySize) {
  for (WORD number : {1, 2, 32512}) {
    HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(number), MAKEINTRESOURCEW(14));  // RT_GROUP_ICON
    ASSERT_NE(found, nullptr) << number;
    // LockResource gives a pointer into the loaded module, so there is nothing to release.
    const auto* header = static_cast<const GroupHeader*>(LockResource(LoadResource(nullptr, found)));
    ASSERT_NE(header, nullptr) << number;
    const auto* entries = reinterpret_cast<const GroupEntry*>(header + 1);
    std::set<int> sizes;
    for (WORD i = 0; i < header->count; ++i) {
      // The width is a single byte and cannot hold 256, so the format writes that size as 0. The
      // set also merges a size that appears more than once.
      sizes.insert(entries[i].width == 0 ? 256 : entries[i].width);
      EXPECT_EQ(entries[i].bitCount, 32) << number;
    }
    EXPECT_EQ(sizes, (std::set<int>{16, 24, 32, 48, 64, 256})) << number;

    // What a window asks for: the 48-pixel image, loaded as an icon.
    HICON icon = static_cast<HICON>(
        LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(number), IMAGE_ICON, 48, 48, LR_DEFAULTCOLOR));
    ASSERT_NE(icon, nullptr) << number;
    ICONINFO info{};
    ASSERT_TRUE(GetIconInfo(icon, &info));
    BITMAP bitmap{};
    GetObjectW(info.hbmColor, sizeof bitmap, &bitmap);
    EXPECT_EQ(bitmap.bmWidth, 48) << number;
    EXPECT_EQ(bitmap.bmBitsPixel, 32) << number;
    // GetIconInfo makes new bitmaps that the caller owns, so both are deleted here, apart from the
    // icon itself.
    DeleteObject(info.hbmColor);
    DeleteObject(info.hbmMask);
    // The icon was loaded without LR_SHARED, so it belongs to this test and has to be destroyed.
    DestroyIcon(icon);
  }
}

// The text must name PerMonitorV2, while the check on the running thread also accepts plain
// per-monitor awareness.
TEST(Manifest, RunsAsInvokerAndIsAwareOfEachMonitorsScale) {
  HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));  // RT_MANIFEST
  ASSERT_NE(found, nullptr);
  // The resource is not a null-terminated string, so its length has to come from SizeofResource.
  const std::string manifest(static_cast<const char*>(LockResource(LoadResource(nullptr, found))),
                             SizeofResource(nullptr, found));
  // These are plain substring searches, so the manifest's quoting and spacing count: `level =
  // 'asInvoker'` would not be found.
  for (const char* part : {R"(name="Velmarin.Backup")", R"(version="1.0.0.0")", R"(level="asInvoker")",
                           R"(uiAccess="false")", "PerMonitorV2"}) {
    EXPECT_NE(manifest.find(part), std::string::npos) << part;
  }
  // The system applied it to this process.
  EXPECT_TRUE(
      AreDpiAwarenessContextsEqual(GetThreadDpiAwarenessContext(), DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2) ||
      AreDpiAwarenessContextsEqual(GetThreadDpiAwarenessContext(), DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE));
}

}  // namespace
