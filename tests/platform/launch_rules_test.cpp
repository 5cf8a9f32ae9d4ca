// The portable decisions of the desktop integration: background launch words and the rules
// that turn "held / exists / failed" into the instance and schedule answers.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/common/named_lock.h"
#include "platform/instance.h"
#include "platform/launch.h"

namespace velmarin::platform {
namespace {

struct MinimizadoCase {
  std::vector<std::string> args;
  bool want;
};

TEST(ModoMinimizado, RecognisesOnlyTheBackgroundWords) {
  // Case and surrounding blanks are ignored, so "  --MINIMIZED\t" counts. "minimized" passes with
  // zero, one or two dashes, "background" with zero or two but not one.
  const MinimizadoCase cases[] = {
      {{}, false},
      {{"tray"}, false},
      {{"tray", "--minimized"}, true},
      {{"tray", "  --MINIMIZED\t"}, true},
      {{"minimized"}, true},
      {{"-minimized"}, true},
      {{"Background"}, true},
      {{"x", "--background"}, true},
      {{"-background"}, false},
      {{"/minimized"}, false},
      {{"---minimized"}, false},
      {{"--minimized=1"}, false},
      {{"mini mized"}, false},
      {{"", "   "}, false},
  };
  for (const auto& c : cases) {
    std::string shown;
    // Brackets make empty and blank arguments visible in a failure message: {"", "   "} shows as
    // "[][   ]".
    for (const auto& a : c.args) shown += "[" + a + "]";
    EXPECT_EQ(ModoMinimizado(c.args), c.want) << shown;
  }
}

// A holder answering from a script, keeping the names it was asked for.
struct ScriptedHolder {
  // Used up from the front, one per call, so a script needs at least as many answers as the code
  // under test makes calls.
  std::vector<base::Result<bool>> answers;
  std::vector<std::string> asked;
  detail::HoldFn fn() {
    // Captures this, so the holder must stay in place for as long as the returned function is
    // used.
    return [this](std::string_view name) {
      asked.emplace_back(name);
      // Copied before the erase, which destroys or overwrites the element that front() refers to.
      base::Result<bool> r = answers.front();
      answers.erase(answers.begin());
      return r;
    };
  }
};

const base::Result<bool> kHeld = true;
const base::Result<bool> kExists = false;
const base::Result<bool> kFailed = base::fail("open /x: Permission denied");

TEST(Acquire, MapsTheInstanceNameOutcome) {
  ScriptedHolder held{{kHeld}, {}};
  EXPECT_TRUE(detail::acquireWith(held.fn()));
  EXPECT_EQ(held.asked, std::vector<std::string>{"Local\\VelmarinBackupMutex"});

  ScriptedHolder exists{{kExists}, {}};
  auto other = detail::acquireWith(exists.fn());
  ASSERT_FALSE(other);
  EXPECT_TRUE(base::is(other.error(), ErrOutraInstancia));
  EXPECT_EQ(other.error().text(), "já existe uma instância do Velmarin Backup nesta sessão");

  ScriptedHolder failed{{kFailed}, {}};
  auto sys = detail::acquireWith(failed.fn());
  ASSERT_FALSE(sys);
  // A system failure must stay distinguishable from a second instance, and its text must come
  // through unchanged.
  EXPECT_FALSE(base::is(sys.error(), ErrOutraInstancia));
  EXPECT_EQ(sys.error().text(), "open /x: Permission denied");
}

struct AgendaCase {
  const char* name;
  std::vector<base::Result<bool>> answers;
  bool want;
  std::vector<std::string> asked;
};

TEST(HoldAgenda, TriesTheSessionNameOnlyWhenTheMachineNameCannotBeCreated) {
  const std::string global = "Global\\VelmarinBackupAgenda";
  const std::string local = "Local\\VelmarinBackupAgenda";
  // An existing machine name is a final no. Trying the session name after it could let a second
  // schedule loop run in another session. When both names fail the answer is a plain false, not an
  // error.
  const AgendaCase cases[] = {
      {"global held", {kHeld}, true, {global}},
      {"global exists", {kExists}, false, {global}},
      {"global failed, local held", {kFailed, kHeld}, true, {global, local}},
      {"global failed, local exists", {kFailed, kExists}, false, {global, local}},
      {"both failed", {kFailed, kFailed}, false, {global, local}},
  };
  for (const auto& c : cases) {
    ScriptedHolder h{c.answers, {}};
    EXPECT_EQ(detail::holdAgendaWith(h.fn()), c.want) << c.name;
    // Comparing the whole list checks the order and the number of tries: {global} alone proves
    // that no fallback was attempted.
    EXPECT_EQ(h.asked, c.asked) << c.name;
  }
}

}  // namespace
}  // namespace velmarin::platform
