// The instance and schedule locks across real processes: a holder in one child, the contender
// in another, and the holder's death (even by SIGKILL) freeing the name.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/agenda.h"
#include "platform/common/named_lock.h"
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

TEST_F(Locks, UnsafeMachineFolderIsRefusedAndTheSessionNameDecides) {
  struct Case {
    const char* name;
    void (*prepare)(const fs::path& folder, const fs::path& elsewhere);
  };
  const Case cases[] = {
      {"symbolic link", [](const fs::path& f, const fs::path& e) { fs::create_directory_symlink(e, f); }},
      {"writable by others",
       [](const fs::path& f, const fs::path&) {
         fs::create_directory(f);
         ::chmod(f.c_str(), 0777);
       }},
      {"writable by the group",
       [](const fs::path& f, const fs::path&) {
         fs::create_directory(f);
         ::chmod(f.c_str(), 0775);
       }},
      {"regular file", [](const fs::path& f, const fs::path&) { testkit::writeFile(f, ""); }},
  };
  for (const auto& c : cases) {
    testkit::TempDir machine;
    fs::create_directories(machine / "elsewhere");
    c.prepare(machine / "locks", machine / "elsewhere");
    testkit::ScopedEnv env("VELMARIN_LOCK_DIR", (machine / "locks").string());
    Child child([](const Child::Link& link) {
      auto r = detail::holdOneName(detail::kAgendaGlobalName);
      link.send(r ? "held" : r.error().text());
      link.send(HoldAgenda() ? "held" : "not held");
      return 0;
    });
    EXPECT_EQ(child.receive(), "pasta de travas insegura: " + (machine / "locks").string()) << c.name;
    EXPECT_EQ(child.receive(), "held") << c.name;  // through the session name
    EXPECT_FALSE(fs::exists(machine / "elsewhere" / "VelmarinBackupAgenda.lock")) << c.name;
  }
}

TEST_F(Locks, TheMachineLockFileIsOpenToItsOwnerOnly) {
  // As an earlier version left it: readable by every account, so any of them could lock it.
  fs::create_directories(tmp_ / "locks");
  ::chmod((tmp_ / "locks").c_str(), 0755);
  testkit::writeFile(tmp_ / "locks" / "VelmarinBackupAgenda.lock", "");
  ::chmod((tmp_ / "locks" / "VelmarinBackupAgenda.lock").c_str(), 0644);

  Child holder(holdAgendaChild);
  ASSERT_EQ(holder.receive(), "held");
  struct stat st {};
  ASSERT_EQ(::stat((tmp_ / "locks" / "VelmarinBackupAgenda.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  ASSERT_EQ(::stat((tmp_ / "locks").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

// Another local account against the service's account (root): it can neither take the
// machine's schedule name nor keep the service from taking it. Runs where the tests run as
// root (CI), dropping to the unprivileged "nobody" in forked children.
class OtherAccount : public Locks {
 protected:
  static constexpr uid_t kNobody = 65534;

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
    Locks::SetUp();
    // Like /run/lock: a folder every account may create names in, with the sticky bit.
    ::chmod(tmp_.path().c_str(), 0755);
    fs::create_directories(shared_);
    ::chmod(shared_.c_str(), 01777);
    fs::create_directories(nobodyRuntime_);
    ::chown(nobodyRuntime_.c_str(), kNobody, kNobody);
    ::chmod(nobodyRuntime_.c_str(), 0700);
  }

  // A child that becomes "nobody" (with its own session folder) before running `body`.
  [[nodiscard]] std::unique_ptr<Child> asNobody(const std::function<int(const Child::Link&)>& body) const {
    const std::string runtime = nobodyRuntime_.string();
    return std::make_unique<Child>([body, runtime](const Child::Link& link) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) return 100;
      ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
      return body(link);
    });
  }

  // What taking the machine-wide name answers in this process: held, exists, or the error.
  static std::string globalOutcome() {
    auto r = detail::holdOneName(detail::kAgendaGlobalName);
    return r ? (*r ? "held" : "exists") : r.error().text();
  }

  fs::path shared_ = tmp_ / "shared";
  fs::path nobodyRuntime_ = tmp_ / "run-nobody";
  testkit::ScopedEnv machine_{"VELMARIN_LOCK_DIR", (shared_ / "velmarin-backup").string()};
};

TEST_F(OtherAccount, CannotTakeTheNameTheServiceHolds) {
  Child service(holdAgendaChild);
  ASSERT_EQ(service.receive(), "held");

  auto other = asNobody([](const Child::Link& link) {
    link.send(globalOutcome());
    return 0;
  });
  // The folder is the service's, so the other account cannot use it at all.
  EXPECT_EQ(other->receive(), "pasta de travas insegura: " + (shared_ / "velmarin-backup").string());
  EXPECT_EQ(other->wait(), 0);

  // The service still holds the name: another process of its account is refused.
  Child second([](const Child::Link& link) {
    link.send(globalOutcome());
    return 0;
  });
  EXPECT_EQ(second.receive(), "exists");

  // Nor can it take the name once the service is gone: the lock file is the service account's.
  service.killHard();
  auto later = asNobody([](const Child::Link& link) {
    link.send(globalOutcome());
    return 0;
  });
  EXPECT_EQ(later->receive(), "pasta de travas insegura: " + (shared_ / "velmarin-backup").string());
}

TEST_F(OtherAccount, CannotKeepTheServiceFromTheSchedule) {
  // The other account comes first: it makes the machine folder and its lock file in the
  // shared folder, and holds the lock.
  auto squatter = asNobody([this](const Child::Link& link) -> int {
    const fs::path folder = shared_ / "velmarin-backup";
    ::mkdir(folder.c_str(), 0777);
    ::chmod(folder.c_str(), 0777);
    const int fd = ::open((folder / "VelmarinBackupAgenda.lock").c_str(), O_RDWR | O_CREAT, 0666);
    link.send(fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? "holding" : "failed");
    posixtest::sleepForever();
  });
  ASSERT_EQ(squatter->receive(), "holding");

  // The service refuses the folder it did not make and runs the schedule through its
  // session name: the squatter's lock stops nothing.
  Child service([](const Child::Link& link) {
    link.send(globalOutcome());
    link.send(HoldAgenda() ? "held" : "not held");
    return 0;
  });
  EXPECT_EQ(service.receive(), "pasta de travas insegura: " + (shared_ / "velmarin-backup").string());
  EXPECT_EQ(service.receive(), "held");
}

}  // namespace
}  // namespace velmarin::platform
