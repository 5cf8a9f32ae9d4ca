#pragma once

// An in-memory service manager holding one service, with knobs for the ways a
// real one behaves or fails, and a Deps whose clock only moves when the code
// under test sleeps.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/service_manager.h"
#include "platform/system.h"
#include "testkit/testkit.h"
#include "winsvc/deps.h"
#include "winsvc/manage.h"

namespace velmarin::winsvc::testing {

using platform::ServiceState;

// How the service behaves once asked to start.
enum class OnStart {
  Runs,          // START_PENDING for `pendingPolls` reads, then RUNNING
  StopsAtOnce,   // START_PENDING for one read, then STOPPED (crashes while starting)
  StaysPending,  // never leaves START_PENDING
};

// Which operation a scripted failure hits.
enum class Op { Connect, Open, Create, QueryStatus, QueryConfig, ChangeConfig, Start, Stop, Remove };

struct FakeScm {
  bool installed = false;
  platform::ServiceConfig config;
  ServiceState state = ServiceState::Stopped;
  bool eventSource = false;

  OnStart onStart = OnStart::Runs;
  int pendingPolls = 1;
  // Reads in STOP_PENDING after a STOP before the service reads STOPPED; -1: never stops.
  int stopPolls = 1;
  // Failures by operation: each call of that operation fails with the error while
  // the count is positive (a count of -1 fails forever).
  std::map<Op, std::pair<int, base::Error>> failures;

  // The status API's answer; nullopt when nothing answers.
  std::optional<std::string> statusBody;

  int starts = 0, stops = 0, changes = 0, creates = 0, removes = 0;
  int pendingReads = 0, stopReads = 0;
  std::vector<platform::Access> connects;

  void failOn(Op op, const std::string& text, int times = -1) {
    failures.insert_or_assign(op, std::pair{times, base::Error(text)});
  }
  std::optional<base::Error> failure(Op op);

  // An installed service with the given command line, start type and state.
  void install(const std::string& commandLine, platform::StartType startType, ServiceState st);
  // The running service's status API answer.
  void answers(std::int64_t build, const std::string& backup);

  ServiceState readState();
};

// This executable as the system names it, the command line a service given it reads when
// quoted, and the one Install writes: quoted always where executables have no suffix to
// end the path by (POSIX), only when the path holds a blank on Windows.
inline const std::string kExe =
    platform::kWindows ? "C:\\Velmarin\\velmarin_backup.exe" : "/opt/velmarin/velmarin_backup";
inline const std::string kQuoted = "\"" + kExe + "\" service";
inline const std::string kInstalled = platform::kWindows ? kExe + " service" : kQuoted;

struct FakeClock {
  Deps::Clock::time_point now{};
  Deps::Clock::duration slept{};
};

// Deps over the fake: exe path, build 27, not elevated; the launcher fails the
// test unless a test sets one; log lines and the autostart removal are recorded.
struct FakeWorld {
  FakeScm scm;
  FakeClock clock;
  testkit::TempDir temp;
  std::string exe = kExe;
  std::vector<std::string> logLines;
  bool autostartRemoved = false;
  bool elevated = false;
  // The elevated launcher; counted in `launches`. Unset: any elevation fails the test.
  std::function<base::Result<int>(const std::string&, const std::string&, const std::string&)> launcher;
  int launches = 0;

  // Copies of Deps refer to this world, which must outlive them.
  [[nodiscard]] Deps deps();
  // A launcher that runs the command as the elevated copy would: dispatch in
  // this process, elevated, then the outcome written to the result file.
  void launchRunsCopyInProcess();
};

}  // namespace velmarin::winsvc::testing
