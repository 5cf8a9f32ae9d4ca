// Install, Uninstall, Start and the start-and-wait loop over the in-memory
// service manager, with a clock that moves only when the code sleeps.

#include <gtest/gtest.h>

#include "fake_scm.h"
#include "winsvc/manage.h"

namespace velmarin::winsvc {
namespace {

using namespace std::chrono_literals;
using platform::Access;
using platform::StartType;
using testing::FakeWorld;
using testing::kExe;
using testing::kInstalled;
using testing::kQuoted;
using testing::OnStart;
using testing::Op;

TEST(Install, CreatesTheServiceAsConfiguredStartsItAndLogs) {
  FakeWorld w;
  // The world is not elevated and has no launcher, so Install must do its work directly and leave
  // elevation to its callers.
  ASSERT_TRUE(Install(w.deps()));

  const auto& c = w.scm.config;
  EXPECT_EQ(c.name, "VelmarinBackupService");
  EXPECT_EQ(c.displayName, "Velmarin Backup");
  EXPECT_EQ(c.description, "Executa os backups do Velmarin em segundo plano, mesmo sem usuário logado.");
  EXPECT_EQ(c.serviceType, 0x10u);
  EXPECT_EQ(c.startType, StartType::Automatic);
  EXPECT_EQ(c.errorControl, 1u);
  EXPECT_EQ(c.dependencies, std::vector<std::string>{"Tcpip"});
  EXPECT_EQ(c.account, "");
  EXPECT_EQ(c.commandLine, kInstalled);
  EXPECT_TRUE(w.scm.eventSource);
  EXPECT_EQ(w.scm.state, platform::ServiceState::Running);
  // One entry means that the check for an existing service, the creation and the start share a
  // single connection with full rights.
  EXPECT_EQ(w.scm.connects, std::vector<Access>{Access::Full});
  EXPECT_EQ(w.logLines, std::vector<std::string>{"serviço instalado: " + kExe});
}

TEST(Install, RefusesWhenTheServiceExistsAndChangesNothing) {
  FakeWorld w;
  // Wrong path, manual and stopped: Ensure would repair all three, but Install must leave them
  // alone.
  w.scm.install("\"C:\\old\\velmarin_backup.exe\" service", StartType::Demand, platform::ServiceState::Stopped);
  const auto before = w.scm.config;

  auto r = Install(w.deps());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "o serviço já está instalado");
  EXPECT_EQ(w.scm.config, before);
  EXPECT_EQ(w.scm.creates, 0);
  EXPECT_EQ(w.scm.starts, 0);
  EXPECT_TRUE(w.logLines.empty());
}

TEST(Install, FailureTexts) {
  struct Case {
    const char* name;
    Op op;
    OnStart onStart;
    const char* want;
    // A start that fails does not undo the creation. The service stays installed, and the text
    // says so, which leaves a later Start or Ensure something to work with.
    bool staysInstalled;
  };
  const Case cases[] = {
      {"connect", Op::Connect, OnStart::Runs, "abrir o gerenciador de serviços: acesso negado", false},
      {"create", Op::Create, OnStart::Runs, "instalar serviço: acesso negado", false},
      {"start", Op::Start, OnStart::Runs, "serviço instalado, mas não iniciou: acesso negado", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWorld w;
    w.scm.onStart = c.onStart;
    w.scm.failOn(c.op, "acesso negado");
    auto r = Install(w.deps());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
    EXPECT_EQ(w.scm.installed, c.staysInstalled);
    // The success line is logged last, so a failure at any of these steps leaves the log empty.
    EXPECT_TRUE(w.logLines.empty());
  }
}

TEST(Install, ExecutablePathErrorComesBackAsItIs) {
  FakeWorld w;
  auto deps = w.deps();
  deps.exePath = []() -> base::Result<std::string> { return base::fail("caminho do executável: sem acesso"); };
  auto r = Install(deps);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "caminho do executável: sem acesso");
  // The path is looked up before the connection is opened, so this failure leaves the service
  // manager untouched. Its text gets no prefix.
  EXPECT_TRUE(w.scm.connects.empty());
}

TEST(Uninstall, StopsARunningServiceWaitsDeletesAndCleansUp) {
  FakeWorld w;
  w.scm.install(kQuoted, StartType::Automatic, platform::ServiceState::Running);
  w.scm.eventSource = true;
  w.scm.stopPolls = 3;

  ASSERT_TRUE(Uninstall(w.deps()));
  EXPECT_EQ(w.scm.stops, 1);
  EXPECT_EQ(w.scm.state, platform::ServiceState::Stopped);
  EXPECT_EQ(w.scm.removes, 1);
  EXPECT_FALSE(w.scm.installed);
  EXPECT_FALSE(w.scm.eventSource);
  EXPECT_TRUE(w.autostartRemoved);
  // The wait sleeps before it reads. With stopPolls at 3 the reads give StopPending three times
  // and then Stopped, so four sleeps of 250 ms come first.
  EXPECT_EQ(w.clock.slept, 4 * 250ms);
  EXPECT_EQ(w.logLines, std::vector<std::string>{"serviço removido"});
}

TEST(Uninstall, GivesUpWaitingAfterTenSecondsAndDeletesAnyway) {
  FakeWorld w;
  w.scm.install(kQuoted, StartType::Automatic, platform::ServiceState::Running);
  w.scm.stopPolls = -1;

  ASSERT_TRUE(Uninstall(w.deps()));
  // Ten seconds are forty waits of 250 ms. Running out of time is not an error here: the removal
  // is still requested.
  EXPECT_EQ(w.clock.slept, 10s);
  EXPECT_EQ(w.scm.removes, 1);
}

TEST(Uninstall, StoppedServiceIsNotSentAStop) {
  FakeWorld w;
  w.scm.install(kQuoted, StartType::Automatic, platform::ServiceState::Stopped);
  ASSERT_TRUE(Uninstall(w.deps()));
  // A stop request to a stopped service is refused by the fake, so the state must be looked at
  // first, and then there is nothing to wait for.
  EXPECT_EQ(w.scm.stops, 0);
  EXPECT_EQ(w.clock.slept, 0s);
}

TEST(Uninstall, FailureTexts) {
  {
    FakeWorld w;
    auto r = Uninstall(w.deps());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "o serviço não está instalado");
  }
  {
    FakeWorld w;
    w.scm.install(kQuoted, StartType::Automatic, platform::ServiceState::Stopped);
    w.scm.failOn(Op::Remove, "marcado para remoção");
    auto r = Uninstall(w.deps());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "remover serviço: marcado para remoção");
    // The autostart entry goes only after the service has been deleted. If the deletion fails, the
    // user keeps both.
    EXPECT_FALSE(w.autostartRemoved);
  }
}

TEST(Start, OpenFailures) {
  {
    FakeWorld w;
    auto r = Start(w.deps());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "o serviço não está instalado");
  }
  {
    FakeWorld w;
    w.scm.install(kQuoted, StartType::Automatic, platform::ServiceState::Stopped);
    // A service that is not installed has its own message; other reasons for a failed open keep
    // their cause behind a prefix.
    w.scm.failOn(Op::Open, "acesso negado");
    auto r = Start(w.deps());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "abrir serviço: acesso negado");
  }
}

// startAndWait through Start: what the service does after a start request
// decides how many requests are sent and what the caller finally reads.
TEST(Start, AttemptsAndOutcomes) {
  struct Case {
    const char* name;
    platform::ServiceState initial;
    OnStart onStart;
    int startFailures;  // start requests that fail before the service behaves as onStart says
    const char* want;   // "" for success
    // Requests sent, refused ones included.
    int starts;
    Deps::Clock::duration slept;
  };
  // Up to five attempts are made with a pause of 1 s between them and none after the last, hence 4
  // s in rows that use up all five. Within an attempt the state is read first and then every 250
  // ms, for at most 30 s. Two refusals followed by a good start give 2 s + 250 ms. A service that
  // stays in StartPending gets a single request, because later attempts find it already starting
  // and just wait: 4 s + 5 × 30 s.
  const Case cases[] = {
      {"already running", platform::ServiceState::Running, OnStart::Runs, 0, "", 0, 0s},
      {"starts after one pending read", platform::ServiceState::Stopped, OnStart::Runs, 0, "", 1, 250ms},
      {"start pending is only waited for", platform::ServiceState::StartPending, OnStart::Runs, 0, "", 0, 0s},
      {"two refused requests, then runs", platform::ServiceState::Stopped, OnStart::Runs, 2, "", 3, 2s + 250ms},
      {"stops right after starting", platform::ServiceState::Stopped, OnStart::StopsAtOnce, 0,
       "iniciar serviço: serviço parou antes de ficar RUNNING", 5, 4s + 5 * 250ms},
      {"every request refused", platform::ServiceState::Stopped, OnStart::Runs, -1, "iniciar serviço: recurso ocupado",
       5, 4s},
      {"never leaves start pending", platform::ServiceState::Stopped, OnStart::StaysPending, 0,
       "iniciar serviço: timeout aguardando serviço RUNNING", 1, 4s + 5 * 30s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWorld w;
    w.scm.install(kQuoted, StartType::Automatic, c.initial);
    w.scm.onStart = c.onStart;
    if (c.startFailures != 0) w.scm.failOn(Op::Start, "recurso ocupado", c.startFailures);
    auto r = Start(w.deps());
    if (std::string(c.want).empty()) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.want);
    }
    EXPECT_EQ(w.scm.starts, c.starts);
    EXPECT_EQ(w.clock.slept, c.slept);
  }
}

TEST(Start, AStateThatCannotBeReadEndsAtOnce) {
  FakeWorld w;
  w.scm.install(kQuoted, StartType::Automatic, platform::ServiceState::Stopped);
  w.scm.failOn(Op::QueryStatus, "handle inválido");
  auto r = Start(w.deps());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "iniciar serviço: handle inválido");
  // The state is read before a request is sent, and a service whose state is unknown gets none.
  EXPECT_EQ(w.scm.starts, 0);
}

TEST(Restart, StopsWaitsAndStartsAgain) {
  FakeWorld w;
  w.scm.install(kQuoted, StartType::Automatic, platform::ServiceState::Running);
  w.scm.stopPolls = -1;  // never reads STOPPED: the wait gives up after 20 s
  auto stillStopping = restart(w.deps());
  ASSERT_FALSE(stillStopping);
  // Running out of the stop wait does not end the restart. The start is still tried, and the fake
  // refuses it while the service is in StopPending, so the refusal is the error that surfaces.
  // Five attempts with four pauses add 4 s to the 20 s.
  EXPECT_EQ(stillStopping.error().text(), "iniciar serviço: o serviço não pode aceitar controles agora");
  EXPECT_EQ(w.clock.slept, 20s + 4s);

  FakeWorld ok;
  ok.scm.install(kQuoted, StartType::Automatic, platform::ServiceState::Running);
  ASSERT_TRUE(restart(ok.deps()));
  EXPECT_EQ(ok.scm.stops, 1);
  EXPECT_EQ(ok.scm.starts, 1);
  EXPECT_EQ(ok.scm.state, platform::ServiceState::Running);

  FakeWorld refused;
  refused.scm.install(kQuoted, StartType::Automatic, platform::ServiceState::Running);
  refused.scm.failOn(Op::Stop, "controle não aceito");
  auto r = restart(refused.deps());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "parar serviço: controle não aceito");
  // After a refused stop the service is still running, so a start request would make no sense.
  EXPECT_EQ(refused.scm.starts, 0);
}

TEST(Reconfigure, FailureTexts) {
  struct Case {
    const char* name;
    base::Result<> (*op)(const Deps&);
    Op failing;
    const char* want;
  };
  const Case cases[] = {
      {"automatic: connect", makeAutomatic, Op::Connect, "abrir o gerenciador de serviços: x"},
      {"automatic: open", makeAutomatic, Op::Open, "abrir serviço: x"},
      {"automatic: read", makeAutomatic, Op::QueryConfig, "ler configuração do serviço: x"},
      {"automatic: write", makeAutomatic, Op::ChangeConfig, "definir início automático: x"},
      {"repoint: open", apontarExe, Op::Open, "abrir serviço: x"},
      {"repoint: read", apontarExe, Op::QueryConfig, "ler configuração do serviço: x"},
      {"repoint: write", apontarExe, Op::ChangeConfig, "trocar o exe do serviço: x"},
      {"restart: open", restart, Op::Open, "abrir serviço: x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWorld w;
    // Starts out manual so that makeAutomatic has something to write; on an automatic service it
    // would return before reaching the scripted ChangeConfig failure.
    w.scm.install("C:\\a\\velmarin_backup.exe service", StartType::Demand, platform::ServiceState::Running);
    w.scm.failOn(c.failing, "x");
    auto r = c.op(w.deps());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
    EXPECT_TRUE(w.logLines.empty());
  }
}

TEST(Reconfigure, KeepsEverythingElse) {
  FakeWorld w;
  w.scm.install("C:\\a\\velmarin_backup.exe service", StartType::Demand, platform::ServiceState::Stopped);
  // Comparing the whole configuration catches a change to a field that should have been carried
  // over, which checking single fields would miss.
  auto expected = w.scm.config;

  ASSERT_TRUE(makeAutomatic(w.deps()));
  expected.startType = StartType::Automatic;
  EXPECT_EQ(w.scm.config, expected);
  ASSERT_TRUE(makeAutomatic(w.deps()));
  EXPECT_EQ(w.scm.changes, 1) << "an automatic service is left alone";

  // The blank in the folder name shows that the command line gets its quotes while the log line
  // shows the bare path.
  w.exe = "/srv/novo dir/velmarin_backup";
  ASSERT_TRUE(apontarExe(w.deps()));
  expected.commandLine = "\"/srv/novo dir/velmarin_backup\" service";
  EXPECT_EQ(w.scm.config, expected);
  // One line in total: neither call of makeAutomatic logs anything.
  EXPECT_EQ(w.logLines, std::vector<std::string>{"serviço apontado para /srv/novo dir/velmarin_backup"});
}

TEST(ComandoServico, Quoting) {
  struct Case {
    const char* exe;
    Aspas aspas;
    const char* want;
  };
  // The mode is passed in, so both are checked whatever the platform. Under QuandoPreciso a tab
  // asks for quotes just as a space does, since either could be taken for the end of the path.
  // Sempre adds them even to a path without blanks.
  const Case cases[] = {
      {"C:\\Velmarin\\velmarin_backup.exe", Aspas::QuandoPreciso, "C:\\Velmarin\\velmarin_backup.exe service"},
      {"C:\\Program Files\\Velmarin\\velmarin_backup.exe", Aspas::QuandoPreciso,
       "\"C:\\Program Files\\Velmarin\\velmarin_backup.exe\" service"},
      {"C:\\a\tb\\velmarin_backup.exe", Aspas::QuandoPreciso, "\"C:\\a\tb\\velmarin_backup.exe\" service"},
      {"C:\\Velmarin\\velmarin_backup.exe", Aspas::Sempre, "\"C:\\Velmarin\\velmarin_backup.exe\" service"},
  };
  for (const auto& c : cases) EXPECT_EQ(comandoServico(c.exe, c.aspas), c.want) << c.exe;
}

}  // namespace
}  // namespace velmarin::winsvc
