// The service manager through Wine's real Service Control Manager: a test service (the helper
// program in its service role) created, read back, started, queried, stopped, reconfigured and
// deleted, and the event-log source written to and removed from the registry.

#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which it relies on.
#include <tlhelp32.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "platform/launch.h"
#include "platform/service_host.h"
#include "platform/service_manager.h"
#include "testkit/testkit.h"
#include "win_testing.h"

namespace velmarin::platform {
namespace {

using namespace std::chrono_literals;

// One name serves the services, registry keys and helper command lines of these tests, so two runs
// on the same machine at once would disturb each other.
const std::string kName = "VelmarinBackupTesteServico";

}  // namespace

// How a configuration shows in a failure message.
void PrintTo(const ServiceConfig& c, std::ostream* os) {
  *os << "{name=" << c.name << " display=" << c.displayName << " description=" << c.description << " type=0x"
      << std::hex << c.serviceType << std::dec << " start=" << static_cast<int>(c.startType)
      << " error=" << c.errorControl << " deps=[";
  // Every entry ends in a semicolon, as in "deps=[Tcpip;Dhcp;]".
  for (const auto& d : c.dependencies) *os << d << ";";
  *os << "] account=" << c.account << " command=" << c.commandLine << "}";
}

namespace {

// Throws instead of returning an error, so callers can use the result directly and the test
// framework reports the system's reason as a failure.
std::unique_ptr<ServiceManager> connect(Access access) {
  auto scm = ConnectServiceManager(access);
  if (!scm) throw std::runtime_error(scm.error().text());
  return std::move(*scm);
}

// Waits up to 30 seconds for the state; the last state read, or nothing when it cannot be read.
std::optional<ServiceState> waitFor(Service& service, ServiceState want) {
  std::optional<ServiceState> last;
  testkit::waitFor(
      [&] {
        auto s = service.queryStatus();
        // A failed read clears the earlier state, so a caller never gets a stale one. An empty
        // value does not equal `want`, and polling goes on.
        last = s ? std::optional(*s) : std::nullopt;
        return last == want;
      },
      30s);
  return last;
}

// The common starting point, which tests copy and alter. The designated initializers must keep the
// order in which ServiceConfig declares its fields.
ServiceConfig testConfig(const std::string& commandLine) {
  return ServiceConfig{.name = kName,
                       .displayName = "Velmarin Backup (teste)",
                       .description = "Executa os backups do Velmarin em segundo plano, mesmo sem usuário logado.",
                       .serviceType = 0x10,
                       .startType = StartType::Automatic,
                       .errorControl = 1,
                       .dependencies = {},
                       .account = "",
                       .commandLine = commandLine};
}

std::vector<std::string> registryDependencies() {
  const std::wstring key = L"SYSTEM\\CurrentControlSet\\Services\\" + win::widen(kName);
  wchar_t buf[1024]{};
  // Holds back the last two characters of the zeroed buffer, 2048 - 4 = 2044 bytes, so the loop
  // below meets an empty string even if the value fills all the room it was offered.
  DWORD size = sizeof(buf) - 2 * sizeof(wchar_t);
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"DependOnService", RRF_RT_REG_MULTI_SZ, nullptr, buf, &size) !=
      ERROR_SUCCESS) {
    return {};
  }
  std::vector<std::string> out;
  // Strings lie one after another, each closed by a null, with an empty one ending the list. From
  // "Tcpip" the pointer moves 5 + 1 characters to "Dhcp".
  for (const wchar_t* p = buf; *p != L'\0'; p += wcslen(p) + 1) out.push_back(win::narrow(p));
  return out;
}

// The configuration read back equals `want`. Wine's QueryServiceConfigW leaves the dependency
// list empty although it stores it, so there the list is checked where Windows keeps it.
void expectReadBack(ServiceConfig back, const ServiceConfig& want) {
  // All three conditions are needed: on Windows a list that comes back empty must still fail the
  // comparison below. `back` is a copy, so filling in the list leaves the caller's value alone.
  if (back.dependencies.empty() && !want.dependencies.empty() && wintest::runningUnderWine()) {
    EXPECT_EQ(registryDependencies(), want.dependencies);
    back.dependencies = want.dependencies;
  }
  EXPECT_EQ(back, want);
}

// Owns one handle and closes it at the end of the scope. The tests keep these in small blocks
// because an open handle would delay the deletion of the service.
struct ScHandle {
  SC_HANDLE h;
  ~ScHandle() {
    if (h != nullptr) CloseServiceHandle(h);
  }
  [[nodiscard]] SC_HANDLE get() const { return h; }
};

// The test service opened with the raw API, for what the interface does not offer.
ScHandle openRaw() {
  // The manager handle closes on return, and the service handle stays usable without it. If either
  // call fails the result holds null, and the caller's next API call reports the failure.
  ScHandle scm{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
  return ScHandle{OpenServiceW(scm.get(), win::widen(kName).c_str(), SERVICE_ALL_ACCESS)};
}

// The session of the services.exe that started a helper process; 0 when there is none.
DWORD serviceManagerSession() {
  // All processes are collected before any parent is looked up, since the snapshot may list a
  // child ahead of its parent.
  win::UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  std::map<DWORD, PROCESSENTRY32W> processes;
  PROCESSENTRY32W e{};
  // Process32FirstW fails unless the size is set beforehand.
  e.dwSize = sizeof(e);
  for (BOOL ok = Process32FirstW(snapshot.get(), &e); ok; ok = Process32NextW(snapshot.get(), &e)) {
    processes[e.th32ProcessID] = e;
  }
  for (const auto& [pid, entry] : processes) {
    auto parent = processes.find(entry.th32ParentProcessID);
    // Both names must match: a helper started directly by a test has the test program as its
    // parent and is passed over.
    if (_wcsicmp(entry.szExeFile, L"velmarin_win_helper.exe") == 0 && parent != processes.end() &&
        _wcsicmp(parent->second.szExeFile, L"services.exe") == 0) {
      DWORD session = 0;
      ProcessIdToSessionId(parent->first, &session);
      return session;
    }
  }
  return 0;
}

// Deletes the test service left by an earlier, interrupted run, and again at the end.
class WinService : public ::testing::Test {
 protected:
  void SetUp() override { removeTestService(); }
  void TearDown() override { removeTestService(); }

  // Stops the service before removing it, because one that still runs would only be marked for
  // deletion and its name would stay taken for the next create. A missing service is the normal
  // case and ends the work early. A helper left in its "hold" wait gives up after 600 rounds of 50
  // ms, about 30 seconds.
  static void removeTestService() {
    auto scm = connect(Access::Full);
    auto service = scm->open(kName, Access::Full);
    if (!service) return;
    if (auto s = (*service)->queryStatus(); s && *s != ServiceState::Stopped) {
      (void)(*service)->stop();
      waitFor(**service, ServiceState::Stopped);
    }
    (void)(*service)->remove();
  }

  // Declaration order matters here: the report path is built from the directory, and the command
  // line from the report path. TearDown runs before these members are destroyed, so the service is
  // stopped while its folder still exists.
  testkit::TempDir dir_;
  std::string report_ = (dir_ / "report.txt").string();
  // The quotes keep paths with spaces whole when the helper splits its command line. Its service
  // role then gets the name and the report path, and a test may append " hold" as a third
  // argument.
  std::string commandLine_ = "\"" + wintest::helperPath() + "\" service " + kName + " \"" + report_ + "\"";
};

// Relies on SetUp having removed the service. Both access levels must give the same recognisable
// error.
TEST_F(WinService, MissingServiceIsRecognisedByIdentity) {
  for (Access access : {Access::Query, Access::Full}) {
    auto service = connect(access)->open(kName, access);
    ASSERT_FALSE(service);
    EXPECT_TRUE(base::is(service.error(), ErrServiceDoesNotExist));
    EXPECT_EQ(service.error().text(), win::systemMessage(ERROR_SERVICE_DOES_NOT_EXIST));
  }
}

// The 600 added characters alone take 1200 bytes as UTF-16. The service is never started here, so
// the odd argument does not reach the helper.
TEST_F(WinService, ConfigurationReadsBackAsWrittenEvenBeyondTheFirstBuffer) {
  auto scm = connect(Access::Full);
  // A command line long enough that the configuration needs more than 1024 bytes.
  ServiceConfig config = testConfig(commandLine_ + " " + std::string(600, 'x'));
  config.dependencies = {"Tcpip", "Dhcp"};
  auto created = scm->create(config);
  ASSERT_TRUE(created) << created.error().text();
  // Reads through a second connection with query rights only, so the values come from the manager
  // and not from the object that created them.
  auto read = connect(Access::Query)->open(kName, Access::Query);
  ASSERT_TRUE(read) << read.error().text();
  auto back = (*read)->queryConfig();
  ASSERT_TRUE(back) << back.error().text();
  expectReadBack(*back, config);
  EXPECT_EQ((*read)->queryStatus().value(), ServiceState::Stopped);

  // Creating the same name again must fail and not overwrite the first service.
  auto again = scm->create(config);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), win::systemMessage(ERROR_SERVICE_EXISTS));
}

TEST_F(WinService, ChangeConfigRewritesAllButTheDescription) {
  auto scm = connect(Access::Full);
  auto service = scm->create(testConfig(commandLine_));
  ASSERT_TRUE(service) << service.error().text();
  ServiceConfig changed = testConfig("\"C:\\Outra Pasta\\velmarin_backup.exe\" service");
  changed.startType = StartType::Demand;
  changed.displayName = "Velmarin Backup (mudado)";
  changed.description = "ignored";
  changed.dependencies = {"Tcpip"};
  ASSERT_TRUE((*service)->changeConfig(changed));
  auto back = (*service)->queryConfig();
  ASSERT_TRUE(back);
  ServiceConfig want = changed;
  // The description passed to changeConfig is expected to have no effect, so the one set at
  // creation is put back into the expected value.
  want.description = testConfig("").description;
  expectReadBack(*back, want);
}

TEST_F(WinService, LifecycleThroughTheServiceControlManager) {
  auto scm = connect(Access::Full);
  // "hold" makes the helper linger in STOP_PENDING; without it that state could pass before the
  // test looks.
  auto service = scm->create(testConfig(commandLine_ + " hold"));
  ASSERT_TRUE(service) << service.error().text();

  ASSERT_TRUE((*service)->start());
  // start() may return before the service main has reported Running, so the state is polled.
  EXPECT_EQ(waitFor(**service, ServiceState::Running), ServiceState::Running);
  auto twice = (*service)->start();
  ASSERT_FALSE(twice);
  EXPECT_TRUE(base::is(twice.error(), ErrServiceAlreadyRunning));
  // A look-only connection sees the same state.
  EXPECT_EQ(connect(Access::Query)->open(kName, Access::Query).value()->queryStatus().value(), ServiceState::Running);
  // The service main hears an interrogation, then the stop, and its exit code reaches the
  // service manager.
  {
    ScHandle raw = openRaw();
    SERVICE_STATUS status{};
    // The interrogation is sent before the stop because the helper notes requests in order, and
    // the report is later expected to end in " interrogate stop".
    EXPECT_TRUE(ControlService(raw.get(), SERVICE_CONTROL_INTERROGATE, &status));
  }
  ASSERT_TRUE((*service)->stop());
  // While it stops, the manager sees the service's check point and wait hint.
  EXPECT_EQ(waitFor(**service, ServiceState::StopPending), ServiceState::StopPending);
  {
    ScHandle raw = openRaw();
    SERVICE_STATUS status{};
    ASSERT_TRUE(QueryServiceStatus(raw.get(), &status));
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOP_PENDING));
    EXPECT_EQ(status.dwCheckPoint, 1u);
    EXPECT_EQ(status.dwWaitHint, 4000u);
  }
  // Releases the helper, which looks for this file every 50 ms. It must come after the pending
  // state was checked, since the service then goes on to Stopped.
  testkit::writeFile(report_ + ".go", "");
  EXPECT_EQ(waitFor(**service, ServiceState::Stopped), ServiceState::Stopped);
  // The helper rewrites its report when the stop arrives. Only the ending is compared, as the
  // beginning says whether it saw itself as a service, which another test covers.
  EXPECT_TRUE(testkit::readFile(report_).ends_with(" interrogate stop")) << testkit::readFile(report_);
  {
    ScHandle raw = openRaw();
    SERVICE_STATUS status{};
    ASSERT_TRUE(QueryServiceStatus(raw.get(), &status));
    // The 3 is what the helper's service main returned.
    EXPECT_EQ(status.dwWin32ExitCode, 3u);
  }
  auto stopAgain = (*service)->stop();
  ASSERT_FALSE(stopAgain);
  EXPECT_EQ(stopAgain.error().text(), win::systemMessage(ERROR_SERVICE_NOT_ACTIVE));

  ASSERT_TRUE((*service)->remove());
  // Drops this test's own handle; the raw ones were closed at the end of their blocks. While any
  // stayed open, the deleted service would still be found.
  service->reset();
  // A service marked for deletion goes once the last handle to it closes, which the
  // manager may do a moment after the process that ran it has ended.
  EXPECT_TRUE(testkit::waitFor(
      [&] {
        // A handle from a successful open is closed again before the next attempt, so the polling
        // does not itself keep the service in existence.
        auto gone = scm->open(kName, Access::Full);
        return !gone && base::is(gone.error(), ErrServiceDoesNotExist);
      },
      30s));
}

TEST_F(WinService, TheServiceProcessKnowsTheManagerStartedIt) {
  auto service = connect(Access::Full)->create(testConfig(commandLine_));
  ASSERT_TRUE(service) << service.error().text();
  ASSERT_TRUE((*service)->start());
  ASSERT_EQ(waitFor(**service, ServiceState::Running), ServiceState::Running);
  ASSERT_TRUE(testkit::waitFor([&] { return !testkit::readFile(report_).empty(); }, 10s));
  // Taken while the service runs, because the manager is found through its living helper process.
  // After the stop the lookup would give 0.
  const DWORD managerSession = serviceManagerSession();
  ASSERT_TRUE((*service)->stop());
  ASSERT_EQ(waitFor(**service, ServiceState::Stopped), ServiceState::Stopped);
  std::string report = testkit::readFile(report_);
  // Skips only when Wine has its manager outside session 0. If the session is 0, or was not found,
  // "service=false" counts as a failure.
  if (report == "service=false stop" && wintest::runningUnderWine() && managerSession != 0) {
    GTEST_SKIP() << "Wine runs services.exe, and so every service, in the user's session 1; Windows keeps them in "
                    "session 0, which the check requires";
  }
  EXPECT_EQ(report, "service=true stop");
}

// Registering twice succeeds, while removing twice does not: the second removal finds no key and
// must report that.
TEST_F(WinService, EventSourceIsRegisteredAndRemoved) {
  const std::wstring key = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + win::widen(kName);
  auto scm = connect(Access::Full);
  ASSERT_TRUE(scm->registerEventSource(kName));
  ASSERT_TRUE(scm->registerEventSource(kName)) << "registering again is fine";

  wchar_t file[MAX_PATH]{};
  DWORD size = sizeof(file);
  DWORD type = 0;
  // RRF_NOEXPAND keeps %SystemRoot% as stored, so the raw text and its REG_EXPAND_SZ type can both
  // be checked.
  ASSERT_EQ(
      RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"EventMessageFile", RRF_RT_ANY | RRF_NOEXPAND, &type, file, &size),
      ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_EXPAND_SZ));
  EXPECT_STREQ(file, L"%SystemRoot%\\System32\\EventCreate.exe");
  DWORD types = 0;
  // The previous call overwrote `size` with the length of the string it read, so it is set again
  // for the DWORD.
  size = sizeof(types);
  ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"TypesSupported", RRF_RT_REG_DWORD, nullptr, &types, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(types, 7u);

  ASSERT_TRUE(scm->removeEventSource(kName));
  HKEY h = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &h), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(scm->removeEventSource(kName));
}

// The whole output must be this one line, so a helper that prints "error=..." fails too.
TEST(WinStartedAsService, AChildOfAnOrdinaryProcessIsNotAService) {
  Process p = wintest::start(wintest::helper({"started-as-service"}));
  EXPECT_EQ(wintest::readAll(p), std::vector<std::string>{"service=false"});
}

}  // namespace
}  // namespace velmarin::platform

namespace velmarin::platform {
namespace {

TEST(WinServiceHost, OutsideTheServiceManagerTheDispatcherRefusesAndMainNeverRuns) {
  bool ran = false;
  // The lambda sets a local flag, which works as evidence because the service main would run in
  // this very process.
  auto r = RunUnderServiceManager(kName, [&](ControlQueue&, const StatusReporter&) -> std::uint32_t {
    ran = true;
    return 0;
  });
  if (r && wintest::runningUnderWine()) {
    GTEST_SKIP() << "Wine's StartServiceCtrlDispatcherW runs the service main even in a process that the service "
                    "manager did not start, where Windows fails with ERROR_FAILED_SERVICE_CONTROLLER_CONNECT";
  }
  // Asserted, not merely expected, because the error text is read from `r` below.
  ASSERT_FALSE(r);
  EXPECT_FALSE(ran);
  EXPECT_EQ(r.error().text(),
            "StartServiceCtrlDispatcherW: " + win::systemMessage(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));
}

// The helper raises Ctrl+C in its own console and prints "stop" only if the request arrives as
// ServiceControl::Stop. The 4 is its main's return value, carried through RunInConsole to the
// process exit code.
TEST(WinServiceHost, ConsoleInterruptArrivesAsStop) {
  Process p = wintest::start(wintest::helper({"console-host"}));
  EXPECT_EQ(wintest::readAll(p), (std::vector<std::string>{"running", "stop"}));
  EXPECT_EQ(p.wait().value(), 4);
}

}  // namespace
}  // namespace velmarin::platform
