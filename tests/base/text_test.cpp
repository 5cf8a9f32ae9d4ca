// The shared text helpers: blanks around a text, ASCII case, the system-call error form.

#include <gtest/gtest.h>

#include <cerrno>

#include "base/text.h"

namespace velmarin::base {
namespace {

TEST(Text, TrimTakesEveryBlankAroundAndNothingInside) {
  struct Case {
    std::string_view in, out;
  };
  // The no-break space is outside ASCII and stays, even at the start of the text.
  const Case cases[] = {
      {"", ""}, {" \t\r\n\v\f", ""}, {"  08:00\r\n", "08:00"}, {"a b", "a b"}, {"\u00a0x", "\u00a0x"},
  };
  for (const Case& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
}

TEST(Text, LowerASCIILeavesOtherBytesAlone) {
  EXPECT_EQ(lowerASCII("--MINIMIZED"), "--minimized");
  // Only A to Z change: Ç and Ã keep their case, so the result is mixed.
  EXPECT_EQ(lowerASCII("AÇÃO.EXE"), "aÇÃo.exe");
}

TEST(Text, SysErrorNamesTheCallThePathAndTheReason) {
  // The reason may be given as an errno value or, as below, as a std::error_code; both yield the
  // call, the path and the system's message.
  EXPECT_EQ(sysError("open", std::filesystem::path(u8"/dados/ação.txt"), ENOENT).text(),
            "open /dados/ação.txt: No such file or directory");
  EXPECT_EQ(sysError("mkdir", "/x", std::make_error_code(std::errc::permission_denied)).text(),
            "mkdir /x: Permission denied");
}

}  // namespace
}  // namespace velmarin::base
