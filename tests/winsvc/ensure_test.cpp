// Ensure from the desktop side, with the elevated copy played in this process
// through the launcher, and ensureInstalled on its own.

#include <gtest/gtest.h>

#include "fake_scm.h"
#include "winsvc/manage.h"

namespace velmarin::winsvc {
namespace {

using platform::ServiceState;
using platform::StartType;
using testing::FakeWorld;
using testing::Op;

// The quoted form serves as the right command line on both platforms, because a repointed service
// is expected to end up with quotes even on Windows. A fresh install is compared with kInstalled
// instead, which has none there when the path holds no blank.
const std::string kHere = testing::kQuoted;
const std::string kElsewhere = "\"/srv/antigo/velmarin_backup\" service";

TEST(Ensure, MissingServiceIsInstalledByTheElevatedCopy) {
  FakeWorld w;
  w.launchRunsCopyInProcess();
  w.scm.answers(27, "idle");

  // The copy's Deps come from this same world, so what it creates and logs shows up here. A single
  // launch also shows that the copy, which reports itself elevated, did not ask for elevation
  // again.
  ASSERT_TRUE(Ensure(w.deps()));
  EXPECT_EQ(w.launches, 1);
  EXPECT_TRUE(w.scm.installed);
  EXPECT_EQ(w.scm.config.commandLine, testing::kInstalled);
  EXPECT_EQ(w.scm.state, ServiceState::Running);
  EXPECT_EQ(w.logLines, std::vector<std::string>{"serviço instalado: " + testing::kExe});
}

// What Ensure does for each kind of installed service: whether it asks for
// elevation, and what the elevated copy changes.
TEST(Ensure, RepairsOnlyWhatIsWrong) {
  struct Case {
    const char* name;
    std::string command;
    StartType startType;
    ServiceState state;
    std::optional<std::int64_t> build;  // nullopt: the status API does not answer
    // Read only when build has a value; rows where the API is silent leave it empty.
    const char* backup;
    bool elevates;
    int stops;    // restarts
    int changes;  // configuration writes
    std::string finalCommand;
  };
  // The fake world's own build is 27, so 26 is older and 30 newer. A running older or misplaced
  // service costs one stop, and a wrong path or start type costs one write: build 27 in another
  // folder gives stops 1 and changes 1. A backup in progress holds back the restart and the move
  // but not the start type, so the manual service busy with a backup still gets its one write with
  // no stop.
  const Case cases[] = {
      {"current and running", kHere, StartType::Automatic, ServiceState::Running, 27, "idle", false, 0, 0, kHere},
      {"manual and stopped", kHere, StartType::Demand, ServiceState::Stopped, 27, "idle", true, 0, 1, kHere},
      {"older build on the same path", kHere, StartType::Automatic, ServiceState::Running, 26, "idle", true, 1, 0,
       kHere},
      {"same build in another folder", kElsewhere, StartType::Automatic, ServiceState::Running, 27, "idle", true, 1, 1,
       kHere},
      {"older build busy with a backup", kElsewhere, StartType::Automatic, ServiceState::Running, 26, "running", false,
       0, 0, kElsewhere},
      {"manual while running a backup", kHere, StartType::Demand, ServiceState::Running, 27, "running", true, 0, 1,
       kHere},
      {"newer build on the same path", kHere, StartType::Automatic, ServiceState::Running, 30, "idle", false, 0, 0,
       kHere},
      {"status API silent counts as older", kHere, StartType::Automatic, ServiceState::Running, std::nullopt, "", true,
       1, 0, kHere},
      {"stopped in another folder", kElsewhere, StartType::Automatic, ServiceState::Stopped, std::nullopt, "", true, 0,
       1, kHere},
      {"starting counts as running", kHere, StartType::Automatic, ServiceState::StartPending, 27, "idle", false, 0, 0,
       kHere},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWorld w;
    w.launchRunsCopyInProcess();
    w.scm.install(c.command, c.startType, c.state);
    if (c.build) w.scm.answers(*c.build, c.backup);

    auto r = Ensure(w.deps());
    EXPECT_TRUE(r) << r.error().text();
    EXPECT_EQ(w.launches, c.elevates ? 1 : 0);
    EXPECT_EQ(w.scm.stops, c.stops);
    EXPECT_EQ(w.scm.changes, c.changes);
    EXPECT_EQ(w.scm.config.commandLine, c.finalCommand);
    EXPECT_EQ(w.scm.config.startType, StartType::Automatic);
    // The state is left unchecked for rows without elevation because the starting service may
    // still be in StartPending: its first status read does not yet move it to Running.
    if (c.elevates) {
      EXPECT_EQ(w.scm.state, ServiceState::Running);
    }
    // Repairs work on the installed service; removing and creating it again would lose settings
    // that are not wrong.
    EXPECT_EQ(w.scm.creates, 0);
  }
}

TEST(Ensure, DeclinedPromptIsReported) {
  FakeWorld w;
  // Exit code 1 is also what a copy that ran and failed returns. What marks this as declined is
  // that no result file was written.
  w.launcher = [](const std::string&, const std::string&, const std::string&) -> base::Result<int> { return 1; };
  auto r = Ensure(w.deps());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "operação cancelada ou sem permissão de administrador");
  EXPECT_FALSE(w.scm.installed);
}

TEST(Ensure, ElevatedCopysFailureTextComesBack) {
  FakeWorld w;
  w.launchRunsCopyInProcess();
  // The copy creates the service and then cannot keep it running, so the text has to cover both
  // facts. It must arrive as the copy wrote it, with no prefix added on the desktop side.
  w.scm.onStart = testing::OnStart::StopsAtOnce;
  auto r = Ensure(w.deps());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "serviço instalado, mas não iniciou: serviço parou antes de ficar RUNNING");
}

TEST(Ensure, AlreadyElevatedRepairsInThisProcess) {
  FakeWorld w;
  // No launcher is set, so an elevation attempt would fail the test by itself. The service needs
  // both repairs, the start type and a start, and both must happen in this process.
  w.elevated = true;
  w.scm.install(kHere, StartType::Demand, ServiceState::Stopped);
  ASSERT_TRUE(Ensure(w.deps()));
  EXPECT_EQ(w.launches, 0);
  EXPECT_EQ(w.scm.state, ServiceState::Running);
  EXPECT_EQ(w.scm.config.startType, StartType::Automatic);
}

TEST(Ensure, InspectionFailuresAskForNoElevation) {
  struct Case {
    Op op;
    const char* want;
  };
  // The prefix tells which step failed. A refused connection reads "consultar serviços" here,
  // while the commands that change the service report the same failure as "abrir o gerenciador de
  // serviços".
  const Case cases[] = {
      {Op::Connect, "consultar serviços: acesso negado"},
      {Op::Open, "consultar serviço: acesso negado"},
      {Op::QueryStatus, "estado do serviço: acesso negado"},
      {Op::QueryConfig, "configuração do serviço: acesso negado"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    FakeWorld w;
    // No status answer is set, so this running service would count as older and lead to a launch.
    // Zero launches therefore shows that the failed inspection ended the call before any decision
    // was taken.
    w.scm.install(kHere, StartType::Automatic, ServiceState::Running);
    w.scm.failOn(c.op, "acesso negado");
    auto r = Ensure(w.deps());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
    EXPECT_EQ(w.launches, 0);
  }
}

TEST(Inspect, LooksWithQueryRightsOnlyAndAsksTheAPIOnlyWhenRunning) {
  FakeWorld w;
  w.scm.install(kElsewhere, StartType::Automatic, ServiceState::Stopped);
  w.scm.answers(26, "running");
  auto stopped = inspect(w.deps());
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(stopped->instalado);
  EXPECT_FALSE(stopped->rodando);
  EXPECT_TRUE(stopped->automatico);
  EXPECT_EQ(stopped->comando, kElsewhere);
  // The fake would have answered 26 and "running", so the zero and the false show that the API was
  // not asked about a stopped service.
  EXPECT_EQ(stopped->build, 0);
  EXPECT_FALSE(stopped->emBackup);
  EXPECT_EQ(w.scm.connects, std::vector<platform::Access>{platform::Access::Query});

  w.scm.state = ServiceState::Running;
  auto running = inspect(w.deps());
  ASSERT_TRUE(running);
  EXPECT_EQ(running->build, 26);
  EXPECT_TRUE(running->emBackup);

  // A service that is not installed is a valid finding, not an error: the result succeeds with
  // empty fields.
  FakeWorld missing;
  auto none = inspect(missing.deps());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->instalado);
  EXPECT_EQ(none->comando, "");
}

TEST(EnsureInstalled, BusyServiceIsLeftAloneEvenWhenMisplaced) {
  FakeWorld w;
  w.scm.install(kElsewhere, StartType::Demand, ServiceState::Running);
  w.scm.answers(26, "running");
  // Leaving a busy service for later counts as success, so the caller gets no error although the
  // old path is still in place.
  ASSERT_TRUE(ensureInstalled(w.deps()));
  EXPECT_EQ(w.scm.config.startType, StartType::Automatic) << "made automatic before the busy check";
  EXPECT_EQ(w.scm.config.commandLine, kElsewhere);
  EXPECT_EQ(w.scm.stops, 0);
}

TEST(EnsureInstalled, ARepointFailureStopsTheRepair) {
  FakeWorld w;
  // Already automatic, so the first configuration write is the repoint. With Demand the same
  // scripted failure would hit makeAutomatic and give a different text.
  w.scm.install(kElsewhere, StartType::Automatic, ServiceState::Stopped);
  w.scm.failOn(Op::ChangeConfig, "acesso negado");
  auto r = ensureInstalled(w.deps());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "trocar o exe do serviço: acesso negado");
  // Starting now would run the executable from the old folder, so the failed write must end the
  // repair first.
  EXPECT_EQ(w.scm.starts, 0);
}

}  // namespace
}  // namespace velmarin::winsvc
