// The instance and schedule names as kernel mutexes between real Windows processes: a holder
// in one helper process, the contender in another, and the holder's end freeing the name.

#include <gtest/gtest.h>

#include "platform/agenda.h"
#include "platform/instance.h"
#include "win_testing.h"

namespace velmarin::platform {
namespace {

using wintest::helper;
using wintest::nextLine;
using wintest::start;

// A helper that tries the name, says how it went, and keeps what it got until it is dropped.
struct Holder {
  Process process;
  std::string answer;
};

Holder run(std::vector<std::string> args) {
  Process p = start(helper(std::move(args)));
  std::string answer = nextLine(p);
  return Holder{std::move(p), std::move(answer)};
}

bool mutexExists(const wchar_t* name) {
  win::UniqueHandle h(OpenMutexW(SYNCHRONIZE, FALSE, name));
  return h.valid();
}

TEST(WinLocks, SecondDesktopProcessOfTheSessionIsRefusedUntilTheFirstEnds) {
  {
    Holder first = run({"acquire"});
    ASSERT_EQ(first.answer, "held");
    EXPECT_EQ(run({"acquire"}).answer, "outra");
    // The refused process did not disturb the holder's name.
    EXPECT_TRUE(mutexExists(L"Local\\VelmarinBackupMutex"));
  }
  EXPECT_EQ(run({"acquire"}).answer, "held");
}

TEST(WinLocks, InstanceNameTakenByAnotherKindOfObjectIsASystemError) {
  Holder squatter = run({"event", "Local\\VelmarinBackupMutex"});
  ASSERT_EQ(squatter.answer, "ready");
  auto r = Acquire();
  ASSERT_FALSE(r);
  EXPECT_FALSE(base::is(r.error(), ErrOutraInstancia));
  EXPECT_EQ(r.error().text(), "CreateMutexW: " + win::systemMessage(ERROR_INVALID_HANDLE));
}

TEST(WinLocks, MachineWideScheduleNameAllowsOneLoopAndNeverFallsBackWhenHeld) {
  Holder first = run({"agenda"});
  ASSERT_EQ(first.answer, "held");
  EXPECT_TRUE(mutexExists(L"Global\\VelmarinBackupAgenda"));
  Holder second = run({"agenda"});
  EXPECT_EQ(second.answer, "not held");
  EXPECT_FALSE(mutexExists(L"Local\\VelmarinBackupAgenda"));
}

TEST(WinLocks, SessionNameDecidesWhenTheMachineNameCannotBeCreated) {
  // An event under the machine-wide name makes CreateMutexW fail without ERROR_ALREADY_EXISTS.
  Holder squatter = run({"event", "Global\\VelmarinBackupAgenda"});
  ASSERT_EQ(squatter.answer, "ready");
  Holder first = run({"agenda"});
  EXPECT_EQ(first.answer, "held");
  EXPECT_TRUE(mutexExists(L"Local\\VelmarinBackupAgenda"));
  EXPECT_EQ(run({"agenda"}).answer, "not held");
}

}  // namespace
}  // namespace velmarin::platform
