// Console attachment: a program without a console of its own prints into the console of the
// process that started it, and a program that cannot attach keeps its standard streams.

#include <gtest/gtest.h>

#include "testkit/testkit.h"
#include "win_testing.h"

namespace velmarin::platform {
namespace {

TEST(WinConsole, WithoutAParentConsoleToTakeTheStreamsStayAsTheyWere) {
  // Started with CREATE_NO_WINDOW, the probe already has a console, so attaching fails and
  // its standard streams still lead into the pipe.
  testkit::TempDir dir;
  Process p = wintest::start(wintest::helper({"console-probe", (dir / "report").string()}));
  EXPECT_EQ(wintest::readAll(p), (std::vector<std::string>{"out", "err"}));
  EXPECT_EQ(p.wait().value(), 0);
  EXPECT_EQ(testkit::readFile(dir / "report"), "stdout=pipe stderr=pipe written");
}

TEST(WinConsole, ProgramWithoutConsoleWritesIntoItsParentsConsole) {
  testkit::TempDir dir;
  Process p = wintest::start(wintest::helper({"console-parent", (dir / "report").string()}));
  EXPECT_EQ(wintest::readAll(p), (std::vector<std::string>{"stdout=console stderr=console written"}));
  EXPECT_EQ(p.wait().value(), 0);
}

}  // namespace
}  // namespace velmarin::platform
