/*
 * Runs real child programs through Process and checks what reaches them, how their output comes
 * back as lines, and how they end. A typical test builds a Command, often a shell script from
 * sh(), starts it, drains it with readAll() and then takes the exit code from wait(). Later tests
 * end the child early, by cancelling its context, by a deadline, by terminate() or by dropping the
 * object, and look at the signal reported and the time taken. They rely on /proc and on the usual
 * command-line tools.
 */
#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testkit/testkit.h"

namespace velmarin::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The shell parses the script, so a test about exact arguments has to name its program directly
// instead.
Command sh(const std::string& script, base::Context ctx = base::Context::Background()) {
  return Command{.program = "/bin/sh", .args = {"-c", script}, .env = {}, .ctx = std::move(ctx)};
}

// readLine() answers on two levels: a failed result is a read error, while a good result holding
// no line is the end of the output. An error fails the test but still returns the lines read so
// far.
std::vector<std::string> readAll(Process& p) {
  std::vector<std::string> lines;
  for (;;) {
    auto line = p.readLine();
    EXPECT_TRUE(line.has_value()) << line.error().text();
    if (!line || !*line) return lines;
    lines.push_back(**line);
  }
}

// Throws on failure because a helper that returns a value cannot use ASSERT; the exception fails
// the calling test.
Process start(const Command& cmd) {
  auto p = Process::Start(cmd);
  if (!p) throw std::runtime_error(p.error().text());
  return std::move(*p);
}

// True while the pid names a live (not zombie) process.
bool alive(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  // The stat text reads like "42 (sleep) S 1", and the name may itself contain blanks or
  // parentheses, so the search is for the last ')'. Here it is at index 9 and the state letter at
  // 11. A pid that is gone gives empty text and so false.
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

TEST(Process, ArgumentsReachTheProgramVerbatimWithoutAShell) {
  std::vector<std::string> args{"a b", "$HOME", "x;echo injected", "'quoted'", "", "ação — ·"};
  // printf repeats its format until the arguments run out, so each one prints on its own bracketed
  // line and the empty one as "[]". A shell on the way would expand $HOME and split at the
  // semicolon.
  Command cmd{.program = "/usr/bin/printf", .args = {"[%s]\\n"}};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  Process p = start(cmd);
  std::vector<std::string> want;
  for (const auto& a : args) want.push_back("[" + a + "]");
  EXPECT_EQ(readAll(p), want);
  EXPECT_EQ(p.wait().value(), 0);
}

TEST(Process, StdoutAndStderrInterleaveInWritingOrder) {
  // Writing order across the two streams survives only if both go into the same pipe.
  Process p = start(sh("echo one; echo two >&2; echo three; echo four >&2"));
  EXPECT_EQ(readAll(p), (std::vector<std::string>{"one", "two", "three", "four"}));
  EXPECT_EQ(p.wait().value(), 0);
}

TEST(Process, ExtraEnvironmentReplacesSameNamedVariables) {
  testkit::ScopedEnv old("VB_PROC_SECRET", "old-value");
  testkit::ScopedEnv kept("VB_PROC_KEPT", "kept");
  Command cmd{.program = "/usr/bin/env", .args = {}, .env = {{"VB_PROC_SECRET", "new-value"}, {"VB_PROC_NEW", "n"}}};
  Process p = start(cmd);
  std::vector<std::string> lines = readAll(p);
  ASSERT_EQ(p.wait().value(), 0);
  // Looking for the new value alone would miss a leftover old entry; counting by name shows a
  // duplicate as 2.
  auto count = [&lines](const std::string& prefix) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
  };
  EXPECT_EQ(count("VB_PROC_SECRET="), 1);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "VB_PROC_SECRET=new-value"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "VB_PROC_NEW=n"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "VB_PROC_KEPT=kept"), lines.end());
}

// Ordinary codes pass through unchanged. "kill -9 $$" makes the shell kill itself, which gives 128
// + 9 = 137.
TEST(Process, ExitCodes) {
  struct Case {
    std::string script;
    int code;
  } cases[] = {
      {"exit 0", 0},
      {"exit 7", 7},
      {"exit 255", 255},
      {"kill -9 $$", 128 + SIGKILL},
  };
  for (const auto& c : cases) {
    Process p = start(sh(c.script));
    readAll(p);
    EXPECT_EQ(p.wait().value(), c.code) << c.script;
  }
}

TEST(Process, StartFailureGivesTheSystemReason) {
  testkit::TempDir dir;
  struct Case {
    std::string program;
    std::string text;
  } cases[] = {
      {(dir / "missing").string(), "iniciar " + (dir / "missing").string() + ": No such file or directory"},
      {dir.path().string(), "iniciar " + dir.path().string() + ": Permission denied"},
  };
  // The reason has to come from Start itself, not later as an exit code of a child that could not
  // run its program.
  for (const auto& c : cases) {
    auto p = Process::Start(Command{.program = c.program});
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().text(), c.text);
  }
}

TEST(Process, AlreadyCancelledContextStartsNothing) {
  auto ctx = base::Context::Background().withCancel();
  ctx.cancel();
  testkit::TempDir dir;
  auto p = Process::Start(sh("touch " + (dir / "ran").string(), ctx));
  ASSERT_FALSE(p.has_value());
  EXPECT_TRUE(base::is(p.error(), base::ErrCanceled));
  EXPECT_FALSE(std::filesystem::exists(dir / "ran"));
}

TEST(Process, LineEndsAndEmptyLines) {
  // Either "\n" or "\r\n" ends a line and is dropped, a "\r" inside a line stays, and the last
  // piece counts even without a line end.
  Process p = start(sh("printf 'crlf\\r\\n\\nlf\\n\\r\\ninner\\rcr\\r\\nno end'"));
  EXPECT_EQ(readAll(p), (std::vector<std::string>{"crlf", "", "lf", "", "inner\rcr", "no end"}));
  EXPECT_EQ(p.wait().value(), 0);
}

TEST(Process, LinesUpTo1MiBAreReadLongerOnesFail) {
  const std::string make = "head -c 1048576 /dev/zero | tr '\\0' a";
  {
    // Exactly 1048576 characters still pass, and the "\r\n" after them does not count towards the
    // limit.
    Process p = start(sh(make + "; printf '\\r\\nnext\\n'"));
    std::vector<std::string> lines = readAll(p);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], std::string(kMaxLine, 'a'));
    EXPECT_EQ(lines[1], "next");
    EXPECT_EQ(p.wait().value(), 0);
  }
  {
    // One character more is too long. The sleep keeps the shell running, so terminate() has a live
    // child to end.
    Process p = start(sh(make + "; printf 'b\\n'; sleep 30"));
    auto line = p.readLine();
    ASSERT_FALSE(line.has_value());
    EXPECT_TRUE(base::is(line.error(), ErrLineTooLong));
    auto began = Clock::now();
    p.terminate();
    EXPECT_EQ(p.wait().value(), 128 + SIGKILL);
    EXPECT_LT(Clock::now() - began, 5s);
  }
}

TEST(Process, StandardInputIsEmptyAndThereIsNoTerminal) {
  // read gives 1 at end of input. The attempt to open the terminal sits in a subshell because a
  // failed exec redirection would end the script, and its message is discarded since stderr is
  // read as output too.
  Process p =
      start(sh("read x; echo \"read=$?\"; if (exec 3</dev/tty) 2>/dev/null; then echo tty; else echo notty; fi"));
  EXPECT_EQ(readAll(p), (std::vector<std::string>{"read=1", "notty"}));
  EXPECT_EQ(p.wait().value(), 0);
}

TEST(Process, CancellingEndsTheChildAndWhatItStarted) {
  auto ctx = base::Context::Background().withCancel();
  Process p = start(sh("sleep 60 & echo $!; wait", ctx));
  auto first = p.readLine();
  ASSERT_TRUE(first.has_value() && *first);
  int grandchild = std::stoi(**first);
  ASSERT_TRUE(alive(grandchild));
  auto began = Clock::now();
  ctx.cancel();
  EXPECT_EQ(p.wait().value(), 128 + SIGTERM);
  // Far below the child's 60 s, however busy the machine.
  EXPECT_LT(Clock::now() - began, 20s);
  // The grandchild is not ours to wait for, so its end can only be polled.
  EXPECT_TRUE(testkit::waitFor([&] { return !alive(grandchild); }, 30s));
  EXPECT_TRUE(readAll(p).empty());
}

TEST(Process, ChildIgnoringTerminationIsKilledAfterTheGracePeriod) {
  auto ctx = base::Context::Background().withCancel();
  Process p = start(sh("trap '' TERM; echo ready; while :; do sleep 0.1; done", ctx));
  // The line is printed after the trap is set, so the cancel cannot arrive while SIGTERM would
  // still end the shell.
  ASSERT_EQ(**p.readLine(), "ready");
  auto began = Clock::now();
  ctx.cancel();
  EXPECT_EQ(p.wait().value(), 128 + SIGKILL);
  auto took = Clock::now() - began;
  // The lower bound shows that the child was given time before the SIGKILL.
  EXPECT_GE(took, 1500ms);
  EXPECT_LT(took, 30s);
}

TEST(Process, DeadlineEndsTheChild) {
  auto ctx = base::Context::Background().withTimeout(200ms);
  // exec replaces the shell, so the signal hits sleep itself.
  Process p = start(sh("exec sleep 60", ctx));
  auto began = Clock::now();
  EXPECT_EQ(p.wait().value(), 128 + SIGTERM);
  EXPECT_LT(Clock::now() - began, 2s);
}

TEST(Process, CloseOutputEndsReadingWhileAGrandchildHoldsThePipe) {
  Process p = start(sh("sleep 60 & echo $!; echo done"));
  ASSERT_EQ(p.wait().value(), 0);
  // The background sleep inherited the pipe and holds off its end for up to 60 s. After this call
  // reading stops without it, yet both lines already written are still delivered.
  p.closeOutput();
  auto began = Clock::now();
  std::vector<std::string> lines = readAll(p);
  EXPECT_LT(Clock::now() - began, 1s);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "done");
  ::kill(std::stoi(lines[0]), SIGKILL);
}

TEST(Process, DroppingARunningProcessKillsAndReapsIt) {
  int pid = 0;
  {
    // exec keeps the pid, so the number printed by the shell is also that of the sleep. Nothing
    // calls wait(): leaving the block must do the killing and reaping.
    Process p = start(sh("echo $$; exec sleep 60"));
    pid = std::stoi(**p.readLine());
    ASSERT_TRUE(alive(pid));
  }
  // Reaped by us, so not even a zombie remains.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
}

}  // namespace
}  // namespace velmarin::platform
