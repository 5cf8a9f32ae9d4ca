/*
 * Keeps one service's state in FakeScm and lets the code under test change it through the platform
 * service interfaces. FakeWorld::deps() supplies a connect that makes a FakeManager, whose open
 * and create hand out a FakeService; both hold a reference to the same FakeScm, so a change made
 * through one handle is seen by the next. The operations named in Op ask failure() for a scripted
 * error before they change the service. Start and stop set a pending state, which readState()
 * moves on as the status is read, while sleep merely advances FakeClock.
 */
#include "fake_scm.h"

#include <gtest/gtest.h>

#include <fstream>

#include "winsvc/elevate.h"

namespace velmarin::winsvc::testing {
namespace {

using platform::Access;

class FakeService : public platform::Service {
 public:
  explicit FakeService(FakeScm& scm) : scm_(scm) {}

  base::Result<ServiceState> queryStatus() override {
    if (auto err = scm_.failure(Op::QueryStatus)) return base::fail(*err);
    // Reading the status is what moves a pending state on. A scripted failure returns earlier, so
    // a failed read does not count as progress.
    return scm_.readState();
  }
  base::Result<platform::ServiceConfig> queryConfig() override {
    if (auto err = scm_.failure(Op::QueryConfig)) return base::fail(*err);
    return scm_.config;
  }
  base::Result<> changeConfig(const platform::ServiceConfig& config) override {
    if (auto err = scm_.failure(Op::ChangeConfig)) return base::fail(*err);
    // Counted after the failure check, so changes holds the writes that took effect, whereas
    // starts and stops count requests, refused ones included.
    ++scm_.changes;
    scm_.config = config;
    return {};
  }
  base::Result<> start() override {
    ++scm_.starts;
    if (auto err = scm_.failure(Op::Start)) return base::fail(*err);
    if (scm_.state == ServiceState::Running) return base::fail(platform::ErrServiceAlreadyRunning);
    if (scm_.state == ServiceState::StopPending) return base::fail("o serviço não pode aceitar controles agora");
    scm_.state = ServiceState::StartPending;
    // Every start needs its own pending reads. Without the reset, a second attempt under
    // StopsAtOnce would read Stopped at once instead of StartPending first.
    scm_.pendingReads = 0;
    return {};
  }
  base::Result<> stop() override {
    ++scm_.stops;
    if (auto err = scm_.failure(Op::Stop)) return base::fail(*err);
    if (scm_.state == ServiceState::Stopped) return base::fail("o serviço não está ativo");
    scm_.state = ServiceState::StopPending;
    scm_.stopReads = 0;
    return {};
  }
  base::Result<> remove() override {
    if (auto err = scm_.failure(Op::Remove)) return base::fail(*err);
    ++scm_.removes;
    // State and configuration stay as they were, so a test can still read the final state after
    // the removal.
    scm_.installed = false;
    return {};
  }

 private:
  FakeScm& scm_;
};

class FakeManager : public platform::ServiceManager {
 public:
  explicit FakeManager(FakeScm& scm) : scm_(scm) {}

  base::Result<std::unique_ptr<platform::Service>> open(const std::string& name, Access) override {
    if (auto err = scm_.failure(Op::Open)) return base::fail(*err);
    if (!scm_.installed || name != scm_.config.name) {
      // The not-found error comes wrapped in extra text, so comparing the whole message would not
      // recognise a service that is not installed.
      return base::fail(base::wrap("OpenService " + name, platform::ErrServiceDoesNotExist));
    }
    return std::make_unique<FakeService>(scm_);
  }
  base::Result<std::unique_ptr<platform::Service>> create(const platform::ServiceConfig& config) override {
    if (auto err = scm_.failure(Op::Create)) return base::fail(*err);
    ++scm_.creates;
    scm_.installed = true;
    scm_.config = config;
    scm_.state = ServiceState::Stopped;
    return std::make_unique<FakeService>(scm_);
  }
  base::Result<> registerEventSource(const std::string&) override {
    scm_.eventSource = true;
    return {};
  }
  base::Result<> removeEventSource(const std::string&) override {
    scm_.eventSource = false;
    return {};
  }

 private:
  FakeScm& scm_;
};

}  // namespace

// Asking uses up one scripted failure, so an operation must ask once per call. With a count of 2
// the first two calls fail as it drops to 1 and 0, and the third goes through; -1 is not counted
// down.
std::optional<base::Error> FakeScm::failure(Op op) {
  auto it = failures.find(op);
  if (it == failures.end() || it->second.first == 0) return std::nullopt;
  if (it->second.first > 0) --it->second.first;
  return it->second.second;
}

void FakeScm::install(const std::string& commandLine, platform::StartType startType, ServiceState st) {
  installed = true;
  // Borrows the real configuration so that open() finds the service by its name; the path given
  // here is overwritten on the next line. Since create() is not involved, creates stays 0.
  config = configuracaoServico("/unused");
  config.commandLine = commandLine;
  config.startType = startType;
  state = st;
}

void FakeScm::answers(std::int64_t build, const std::string& backup) {
  // The text is joined without escaping, so backup must hold no quotes or backslashes. The build
  // goes in as a bare number, because the reader discards an answer that has it as text.
  statusBody = R"({"status":"conectado","backup":")" + backup + R"(","build":)" + std::to_string(build) + "}";
}

// Moves the pending states on by one read each, as a real service would over time.
ServiceState FakeScm::readState() {
  if (state == ServiceState::StartPending && onStart != OnStart::StaysPending) {
    const int reads = onStart == OnStart::Runs ? pendingPolls : 1;
    // With pendingPolls at 1, the first read still gives StartPending and the second gives
    // Running.
    if (pendingReads < reads) {
      ++pendingReads;
    } else {
      state = onStart == OnStart::Runs ? ServiceState::Running : ServiceState::Stopped;
    }
  } else if (state == ServiceState::StopPending && stopPolls >= 0) {
    // With stopPolls at 3, three reads give StopPending and the fourth gives Stopped.
    if (stopReads < stopPolls) {
      ++stopReads;
    } else {
      state = ServiceState::Stopped;
    }
  }
  return state;
}

Deps FakeWorld::deps() {
  Deps d;
  d.connect = [this](Access access) -> base::Result<std::unique_ptr<platform::ServiceManager>> {
    scm.connects.push_back(access);
    if (auto err = scm.failure(Op::Connect)) return base::fail(*err);
    return std::make_unique<FakeManager>(scm);
  };
  d.exePath = [this]() -> base::Result<std::string> { return exe; };
  d.build = 27;
  d.statusBody = [this](std::chrono::milliseconds limit) -> base::Result<std::string> {
    EXPECT_EQ(limit, std::chrono::seconds(3));
    if (!scm.statusBody) return base::fail("connection refused");
    return *scm.statusBody;
  };
  d.sleep = [this](Deps::Clock::duration dur) {
    clock.now += dur;
    clock.slept += dur;
  };
  d.now = [this] { return clock.now; };
  d.isElevated = [this] { return elevated; };
  d.launchElevated = [this](const std::string& exePath, const std::string& command,
                            const std::string& resultPath) -> base::Result<int> {
    ++launches;
    if (!launcher) {
      // The test is marked as failed but goes on: 1 with no result file sends the caller down its
      // cancelled path.
      ADD_FAILURE() << "unexpected elevation for " << command;
      return 1;
    }
    return launcher(exePath, command, resultPath);
  };
  d.tempDir = temp.path();
  d.log = [this](const std::string& line) { logLines.push_back(line); };
  d.disableAutostart = [this] { autostartRemoved = true; };
  return d;
}

void FakeWorld::launchRunsCopyInProcess() {
  launcher = [this](const std::string& exePath, const std::string& command,
                    const std::string& resultPath) -> base::Result<int> {
    EXPECT_EQ(exePath, exe);
    Deps copy = deps();
    // Without this the copy would see itself as not elevated and call the same launcher again,
    // without end.
    copy.isElevated = [] { return true; };
    auto outcome = RunElevated(command, copy);
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the caller looks for the file.
    std::ofstream(resultPath, std::ios::binary) << (outcome ? std::string("ok") : outcome.error().text());
    return outcome ? 0 : 1;
  };
}

}  // namespace velmarin::winsvc::testing
