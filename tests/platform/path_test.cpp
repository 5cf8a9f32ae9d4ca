// UTF-8 text to paths and back, checked against the standard library's own UTF-8
// conversion and against the names that really land on disk.

#include "platform/path.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/file.h"
#include "testkit/testkit.h"

namespace velmarin::platform {
namespace {

namespace fs = std::filesystem;

// The path the standard library makes from the same bytes read as UTF-8.
fs::path standardPath(const std::string& utf8) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

const std::vector<std::string> kNames = {
    "plain",
    "Cópias",
    "ação — relatório · 2026",
    "Ñandú ü ß",
    "日本語",
    "😀 fora do plano básico",  // a surrogate pair in UTF-16
};

TEST(Utf8Path, MatchesTheStandardConversionBothWays) {
  for (const std::string& name : kNames) {
    EXPECT_EQ(fromUtf8(name), standardPath(name)) << name;
    EXPECT_EQ(toUtf8(fromUtf8(name)), name) << name;
  }
  EXPECT_EQ(fromUtf8(""), fs::path());
  EXPECT_EQ(toUtf8(fs::path()), "");
}

TEST(Utf8Path, KeepsSeparatorsAndElements) {
  const fs::path p = fromUtf8("Backups/Cópias/ação.zip");
  std::vector<std::string> elements;
  for (const fs::path& e : p) elements.push_back(toUtf8(e));
  EXPECT_EQ(elements, (std::vector<std::string>{"Backups", "Cópias", "ação.zip"}));
  EXPECT_EQ(toUtf8(p.filename()), "ação.zip");
  EXPECT_EQ(toUtf8(p.stem()), "ação");
}

// A folder and a file made from the text are found on disk under the same text.
TEST(Utf8Path, NamesOnDiskAreTheText) {
  for (const std::string& name : kNames) {
    testkit::TempDir tmp;
    const fs::path folder = tmp.path() / fromUtf8(name);
    ASSERT_TRUE(fs::create_directory(folder)) << name;
    std::FILE* f = OpenFile(folder / fromUtf8(name + ".txt"), "wb");
    ASSERT_NE(f, nullptr) << name;
    std::fclose(f);

    std::vector<std::string> seen;
    for (const auto& e : fs::recursive_directory_iterator(tmp.path())) {
      seen.push_back(toUtf8(e.path().lexically_relative(tmp.path())));
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{name, toUtf8(fromUtf8(name) / fromUtf8(name + ".txt"))})) << name;
  }
}

}  // namespace
}  // namespace velmarin::platform
