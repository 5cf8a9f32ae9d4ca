// Child processes on Windows, driven with the helper program: arguments through the quoting
// rules, one pipe for both outputs (or standard error thrown away), environment, exit codes,
// and the end of the child and its own children on cancellation.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "platform/process.h"
#include "testkit/testkit.h"
#include "win_testing.h"

namespace velmarin::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using wintest::helper;
using wintest::readAll;
using wintest::start;

// Puts the role word first, so {"exit", "7"} runs the helper as `script exit 7` and its main hands
// everything after the role to the step interpreter.
Command script(std::vector<std::string> steps, base::Context ctx = base::Context::Background()) {
  steps.insert(steps.begin(), "script");
  return helper(std::move(steps), std::move(ctx));
}

// The helper prints each argument inside brackets, so an empty one still shows as "[]" and a
// trailing space stays visible. Any slip in the quoting splits, joins or alters an entry and
// breaks the comparison.
TEST(WinProcess, ArgumentsReachTheProgramVerbatim) {
  const std::vector<std::string> args{"a b",      "$HOME",     "x & echo injected", "'quoted'",   "",
                                      "ação — ·", "tab\there", "quote\"inside",     "trailing\\", "a\\\\\"b",
                                      "%PATH%",   "\"",        "end with space "};
  std::vector<std::string> cmdArgs{"args"};
  cmdArgs.insert(cmdArgs.end(), args.begin(), args.end());
  Process p = start(helper(cmdArgs));
  std::vector<std::string> want;
  for (const auto& a : args) want.push_back("[" + a + "]");
  EXPECT_EQ(readAll(p), want);
  EXPECT_EQ(p.wait().value(), 0);
}

TEST(WinProcess, StandardErrorMergedInWritingOrderOrDiscarded) {
  struct Case {
    StdErr errors;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {StdErr::Merged, {"one", "two", "three", "four"}},
      {StdErr::Discarded, {"one", "three"}},
  };
  for (const Case& c : cases) {
    // The steps alternate between the two outputs. The helper writes each with a direct WriteFile
    // and no buffer, so merged lines can only come out of order through the way the outputs are
    // joined.
    Command cmd = script({"out", "one", "err", "two", "out", "three", "err", "four"});
    cmd.errors = c.errors;
    Process p = start(cmd);
    EXPECT_EQ(readAll(p), c.want);
    EXPECT_EQ(p.wait().value(), 0);
  }
}

// The helper counts matching entries without regard to case, so "x1" proves that the old variable
// was replaced and not merely shadowed. VB_PROC_NEW is given twice and the later value wins;
// VB_PROC_KEPT shows that the rest of the environment is still inherited.
TEST(WinProcess, ExtraEnvironmentReplacesVariablesOfTheSameNameInAnyCase) {
  testkit::ScopedEnv old("VB_PROC_SECRET", "old-value");
  testkit::ScopedEnv kept("VB_PROC_KEPT", "kept");
  Command cmd = script({"env", "VB_PROC_SECRET", "env", "VB_PROC_NEW", "env", "VB_PROC_KEPT"});
  cmd.env = {{"vb_proc_secret", "new-value"}, {"VB_PROC_NEW", "first"}, {"VB_PROC_NEW", "ação"}};
  Process p = start(cmd);
  EXPECT_EQ(readAll(p), (std::vector<std::string>{"VB_PROC_SECRET x1 = new-value", "VB_PROC_NEW x1 = ação",
                                                  "VB_PROC_KEPT x1 = kept"}));
  EXPECT_EQ(p.wait().value(), 0);
}

TEST(WinProcess, ExitCodes) {
  // 70000 would come back as 112 if the code were cut to one byte.
  for (int code : {0, 7, 255, 70000}) {
    Process p = start(script({"exit", std::to_string(code)}));
    readAll(p);
    EXPECT_EQ(p.wait().value(), code);
  }
}

TEST(WinProcess, ChildRunsWithoutWindowAndWithEmptyInput) {
  Process p = start(script({"startup", "stdin"}));
  std::vector<std::string> lines = readAll(p);
  // "startup" prints two lines and "stdin" one; the assertion guards the indexing below.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "window=hidden");
  if (lines[1] != "console-window=none") {
    ADD_FAILURE() << "CREATE_NO_WINDOW should leave the console without a window: " << lines[1];
  }
  EXPECT_EQ(lines[2], "stdin=eof");
  EXPECT_EQ(p.wait().value(), 0);
}

TEST(WinProcess, StartFailureGivesTheSystemReason) {
  testkit::TempDir dir;
  const std::string missing = (dir / "missing.exe").string();
  auto p = Process::Start(Command{.program = missing});
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().text(), "iniciar " + missing + ": " + win::systemMessage(ERROR_FILE_NOT_FOUND));

  auto folder = Process::Start(Command{.program = dir.path().string()});
  ASSERT_FALSE(folder.has_value());
  // Only the prefix is compared for a folder, while the missing file above must give the exact
  // system message.
  EXPECT_TRUE(folder.error().text().starts_with("iniciar " + dir.path().string() + ": ")) << folder.error().text();
}

TEST(WinProcess, AlreadyCancelledContextStartsNothing) {
  auto ctx = base::Context::Background().withCancel();
  ctx.cancel();
  testkit::TempDir dir;
  // The file is the evidence: had the child run, "touch" would have created it.
  auto p = Process::Start(script({"touch", (dir / "ran").string()}, ctx));
  ASSERT_FALSE(p.has_value());
  EXPECT_TRUE(base::is(p.error(), base::ErrCanceled));
  EXPECT_FALSE(std::filesystem::exists(dir / "ran"));
}

TEST(WinProcess, LineEndsAndEmptyLines) {
  // The doubled backslashes reach the helper as escapes, which it turns into real characters. A
  // carriage return is dropped only right before a line feed, so "inner\rcr" keeps its own, and
  // the last text counts as a line without any line end.
  Process p = start(script({"bytes", "crlf\\r\\n\\nlf\\n\\r\\ninner\\rcr\\r\\nno end"}));
  EXPECT_EQ(readAll(p), (std::vector<std::string>{"crlf", "", "lf", "", "inner\rcr", "no end"}));
  EXPECT_EQ(p.wait().value(), 0);
}

TEST(WinProcess, LinesUpTo1MiBAreReadLongerOnesFail) {
  {
    // Exactly kMaxLine characters pass even though "\r\n" follows, so the line end does not count
    // towards the limit.
    Process p = start(script({"fill", std::to_string(kMaxLine), "a", "bytes", "\\r\\nnext\\n"}));
    std::vector<std::string> lines = readAll(p);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], std::string(kMaxLine, 'a'));
    EXPECT_EQ(lines[1], "next");
    EXPECT_EQ(p.wait().value(), 0);
  }
  {
    // One character more fails. "hold" keeps the child alive afterwards, so the end seen below
    // comes from terminate(), with exit code 1.
    Process p = start(script({"fill", std::to_string(kMaxLine + 1), "a", "bytes", "\\n", "hold"}));
    auto line = p.readLine();
    ASSERT_FALSE(line.has_value());
    EXPECT_TRUE(base::is(line.error(), ErrLineTooLong));
    auto began = Clock::now();
    p.terminate();
    EXPECT_EQ(p.wait().value(), 1);
    EXPECT_LT(Clock::now() - began, 5s);
  }
}

TEST(WinProcess, CancellingEndsTheChildAndWhatItStarted) {
  auto ctx = base::Context::Background().withCancel();
  Process p = start(script({"spawn-sleeper", "hold"}, ctx));
  // Reading the id first makes sure the sleeper exists before the cancellation. The helper prints
  // 0 when it could not start one.
  DWORD grandchild = std::stoul(wintest::nextLine(p));
  ASSERT_NE(grandchild, 0u);
  ASSERT_FALSE(wintest::endsWithin(grandchild, 0));
  auto began = Clock::now();
  ctx.cancel();
  EXPECT_EQ(p.wait().value(), 1);
  EXPECT_LT(Clock::now() - began, 1500ms);
  // The sleeper would run for 60 seconds by itself, so an end this early must come from the
  // cancellation.
  EXPECT_TRUE(wintest::endsWithin(grandchild, 2000));
  EXPECT_TRUE(readAll(p).empty());
}

TEST(WinProcess, DeadlineEndsTheChild) {
  // "hold" never returns, so only the deadline can end this child.
  Process p = start(script({"hold"}, base::Context::Background().withTimeout(200ms)));
  auto began = Clock::now();
  EXPECT_EQ(p.wait().value(), 1);
  EXPECT_LT(Clock::now() - began, 2s);
}

TEST(WinProcess, CloseOutputEndsReadingWhileAGrandchildHoldsThePipe) {
  // The helper exits at once, but the sleeper inherited its standard output and keeps the pipe
  // open. Without closeOutput() reading could wait for the sleeper's full minute; with it, the
  // lines already written still arrive.
  Process p = start(script({"spawn-sleeper", "out", "done"}));
  ASSERT_EQ(p.wait().value(), 0);
  p.closeOutput();
  auto began = Clock::now();
  std::vector<std::string> lines = readAll(p);
  EXPECT_LT(Clock::now() - began, 1s);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "done");
  // Nothing else ends the sleeper here, as its parent is already gone.
  wintest::kill(std::stoul(lines[0]));
}

TEST(WinProcess, DroppingARunningProcessEndsIt) {
  DWORD pid = 0;
  {
    Process p = start(script({"pid", "hold"}));
    pid = std::stoul(wintest::nextLine(p));
    ASSERT_FALSE(wintest::endsWithin(pid, 0));
  }
  // The zero wait demands that the child has ended by the time the destructor returns.
  EXPECT_TRUE(wintest::endsWithin(pid, 0));
}

}  // namespace
}  // namespace velmarin::platform
