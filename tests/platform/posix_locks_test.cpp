// The instance and schedule locks across real processes: a holder in one child, the contender
// in another, and the holder's death (even by SIGKILL) freeing the name.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "platform/agenda.h"
#include "platform/instance.h"
#include "platform/posix_child.h"
#include "testkit/testkit.h"

namespace velmarin::platform {
namespace {

namespace fs = std::filesystem;
using posixtest::Child;

// Child exit codes for the outcome of Acquire.
constexpr int kOk = 0;
constexpr int kOutra = 2;
constexpr int kOtherError = 3;

int acquireCode() {
  auto r = Acquire();
  if (r) return kOk;
  return base::is(r.error(), ErrOutraInstancia) ? kOutra : kOtherError;
}

// A child that takes the name, reports the outcome, and lives until killed.
int holdAcquire(const Child::Link& link) {
  link.send(std::to_string(acquireCode()));
  posixtest::sleepForever();
}

int holdAgendaChild(const Child::Link& link) {
  link.send(HoldAgenda() ? "held" : "not held");
  posixtest::sleepForever();
}

int agendaCode() { return HoldAgenda() ? 1 : 0; }

class Locks : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(runtime_);
    ::chmod(runtime_.c_str(), 0700);
  }

  testkit::TempDir tmp_;
  fs::path runtime_ = tmp_ / "run";
  testkit::ScopedEnv xdg_{"XDG_RUNTIME_DIR", runtime_.string()};
  testkit::ScopedEnv lockDir_{"VELMARIN_LOCK_DIR", (tmp_ / "locks").string()};
};

TEST_F(Locks, SecondInstanceRefusedUntilTheFirstIsKilled) {
  Child first(holdAcquire);
  ASSERT_EQ(first.receive(), std::to_string(kOk));

  Child second([](const Child::Link&) { return acquireCode(); });
  EXPECT_EQ(second.wait(), kOutra);

  // Still refused: the refused contender took nothing away from the holder.
  Child third([](const Child::Link&) { return acquireCode(); });
  EXPECT_EQ(third.wait(), kOutra);

  first.killHard();
  Child fourth([](const Child::Link&) { return acquireCode(); });
  EXPECT_EQ(fourth.wait(), kOk);
}

TEST_F(Locks, AnotherSessionHasItsOwnInstance) {
  Child first(holdAcquire);
  ASSERT_EQ(first.receive(), std::to_string(kOk));

  fs::path otherRuntime = tmp_ / "other-session";
  fs::create_directories(otherRuntime);
  ::chmod(otherRuntime.c_str(), 0700);
  testkit::ScopedEnv otherSession("XDG_RUNTIME_DIR", otherRuntime.string());
  Child second([](const Child::Link&) { return acquireCode(); });
  EXPECT_EQ(second.wait(), kOk);
}

TEST_F(Locks, ProgramsStartedByTheHolderDoNotKeepTheName) {
  // The holder starts a long-lived program (as the desktop starts a browser) and dies; the
  // program must not inherit the lock and keep the next desktop start out.
  Child holder([](const Child::Link& link) {
    if (!Acquire()) return 1;
    // A close-on-exec pipe tells when the program has really been started: until its exec,
    // the forked copy shares every descriptor of the holder, the lock included.
    int started[2];
    if (::pipe2(started, O_CLOEXEC) != 0) return 1;
    pid_t helper = ::fork();
    if (helper == 0) {
      ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    ::close(started[1]);
    char byte;
    while (::read(started[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(started[0]);
    link.send(std::to_string(helper));
    posixtest::sleepForever();
  });
  auto helperPid = holder.receive();
  ASSERT_TRUE(helperPid);
  holder.killHard();

  Child next([](const Child::Link&) { return acquireCode(); });
  int code = next.wait();
  ::kill(std::stoi(*helperPid), SIGKILL);
  EXPECT_EQ(code, kOk);
}

TEST_F(Locks, UnsafeSessionFolderIsRefused) {
  struct Case {
    const char* name;
    void (*prepare)(const fs::path& folder, const fs::path& elsewhere);
  };
  const Case cases[] = {
      {"symbolic link", [](const fs::path& f, const fs::path& e) { fs::create_directory_symlink(e, f); }},
      {"open to others",
       [](const fs::path& f, const fs::path&) {
         fs::create_directory(f);
         ::chmod(f.c_str(), 0777);
       }},
      {"regular file", [](const fs::path& f, const fs::path&) { testkit::writeFile(f, ""); }},
  };
  for (const auto& c : cases) {
    testkit::TempDir session;
    fs::create_directories(session / "elsewhere");
    c.prepare(session / "velmarin-backup", session / "elsewhere");
    testkit::ScopedEnv env("XDG_RUNTIME_DIR", session.path().string());
    Child child([](const Child::Link& link) {
      auto r = Acquire();
      link.send(r ? "ok" : r.error().text());
      return 0;
    });
    auto got = child.receive();
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, "pasta de travas insegura: " + (session / "velmarin-backup").string()) << c.name;
    EXPECT_FALSE(fs::exists(session / "elsewhere" / "VelmarinBackupMutex.lock")) << c.name;
  }
}

TEST_F(Locks, MissingRuntimeFolderIsASystemErrorNotAnotherInstance) {
  testkit::ScopedEnv env("XDG_RUNTIME_DIR", (tmp_ / "no" / "such").string());
  Child child([](const Child::Link&) { return acquireCode(); });
  EXPECT_EQ(child.wait(), kOtherError);
}

TEST_F(Locks, OneScheduleLoopPerMachineUntilTheHolderDies) {
  Child first(holdAgendaChild);
  ASSERT_EQ(first.receive(), "held");

  Child second([](const Child::Link&) { return agendaCode(); });
  EXPECT_EQ(second.wait(), 0);
  // Refused on the machine name without falling back to the session name.
  EXPECT_FALSE(fs::exists(runtime_ / "velmarin-backup" / "VelmarinBackupAgenda.lock"));

  first.killHard();
  Child third([](const Child::Link&) { return agendaCode(); });
  EXPECT_EQ(third.wait(), 1);
}

TEST_F(Locks, SessionNameDecidesWhenTheMachineFolderCannotBeUsed) {
  // A folder below a regular file can never be created, whoever runs the test.
  testkit::writeFile(tmp_ / "not-a-folder", "");
  testkit::ScopedEnv locked("VELMARIN_LOCK_DIR", (tmp_ / "not-a-folder" / "locks").string());

  Child first(holdAgendaChild);
  ASSERT_EQ(first.receive(), "held");
  EXPECT_TRUE(fs::exists(runtime_ / "velmarin-backup" / "VelmarinBackupAgenda.lock"));

  Child second([](const Child::Link&) { return agendaCode(); });
  EXPECT_EQ(second.wait(), 0);

  first.killHard();
  Child third([](const Child::Link&) { return agendaCode(); });
  EXPECT_EQ(third.wait(), 1);
}

}  // namespace
}  // namespace velmarin::platform
