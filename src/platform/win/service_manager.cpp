// The service manager over the Windows Service Control Manager. Errors carry the system's own
// text (and code); the service commands put their phrase in front of it.

#include "platform/service_manager.h"

#include <windows.h>

#include <cstdint>

#include "platform/win/win32.h"

namespace velmarin::platform {
namespace {

constexpr const wchar_t* kEventLogApplication = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";
// Holds an environment variable, so it has to be stored as REG_EXPAND_SZ for readers to expand it.
constexpr const wchar_t* kEventMessageFile = L"%SystemRoot%\\System32\\EventCreate.exe";
constexpr DWORD kTypesSupported = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;  // 7
// The first size tried for a configuration; the system says when it needs more.
constexpr DWORD kConfigBuffer = 1024;

// Sole owner of a service manager or service handle, closed on destruction. Copying is disabled
// because two owners would close the same handle twice; null is allowed and is not closed.
class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE h = nullptr) : h_(h) {}
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  ~ScHandle() {
    if (h_ != nullptr) CloseServiceHandle(h_);
  }
  [[nodiscard]] SC_HANDLE get() const { return h_; }

 private:
  SC_HANDLE h_;
};

// Call it right after the failed service call, since another API call may replace the thread's
// last error. Two codes are wrapped as ErrServiceDoesNotExist and ErrServiceAlreadyRunning, so
// callers can tell them apart while the message stays the system's.
base::Error lastServiceError() {
  DWORD code = GetLastError();
  base::Error err = win::systemError(code);
  if (code == ERROR_SERVICE_DOES_NOT_EXIST) return base::wrapAs(err.text(), ErrServiceDoesNotExist);
  if (code == ERROR_SERVICE_ALREADY_RUNNING) return base::wrapAs(err.text(), ErrServiceAlreadyRunning);
  return err;
}

// A list of names as the double-null-terminated text the service API takes.
std::wstring multiString(const std::vector<std::string>& names) {
  // {"A", "B"} becomes A, null, B, null, null. An empty list still gives a null character, which
  // the service API reads as no dependencies.
  std::wstring out;
  for (const std::string& n : names) out.append(win::widen(n)).push_back(L'\0');
  out.push_back(L'\0');
  return out;
}

// The inverse of multiString: each step skips one name and its null, and the empty name at the end
// stops the walk. A null pointer gives an empty list.
std::vector<std::string> fromMultiString(const wchar_t* text) {
  std::vector<std::string> out;
  for (const wchar_t* p = text; p != nullptr && *p != L'\0'; p += wcslen(p) + 1) out.push_back(win::narrow(p));
  return out;
}

std::string text(const wchar_t* p) { return p != nullptr ? win::narrow(p) : std::string(); }

// Drivers' boot and system start types never apply to a program's service; they read as manual.
StartType startTypeFrom(DWORD value) {
  switch (value) {
    case SERVICE_AUTO_START:
      return StartType::Automatic;
    case SERVICE_DISABLED:
      return StartType::Disabled;
    default:
      return StartType::Demand;
  }
}

// Paused and the pause and continue transitions have no state of their own here and come out as
// Other.
ServiceState stateFrom(DWORD state) {
  switch (state) {
    case SERVICE_STOPPED:
      return ServiceState::Stopped;
    case SERVICE_START_PENDING:
      return ServiceState::StartPending;
    case SERVICE_STOP_PENDING:
      return ServiceState::StopPending;
    case SERVICE_RUNNING:
      return ServiceState::Running;
    default:
      return ServiceState::Other;
  }
}

// The system account is written as no account, as the configuration holds it.
std::string accountFrom(const wchar_t* name) {
  // The comparison ignores case, so "localsystem" is also read as the empty account.
  if (name == nullptr || CompareStringOrdinal(name, -1, L"LocalSystem", -1, TRUE) == CSTR_EQUAL) return {};
  return win::narrow(name);
}

// Calls `query(buffer, size, needed)` with a buffer of `first` bytes and, when the system
// answers ERROR_INSUFFICIENT_BUFFER, once more with the size it asked for. The buffer is made
// of 8-byte words so that the structure the system writes at its start is aligned.
template <typename Query>
base::Result<std::vector<std::uint64_t>> queryGrowing(DWORD first, Query query) {
  // Rounds up to whole words: 1024 bytes take 128 words, and 1500 would take 188, or 1504 bytes.
  // The structure's string pointers lead into this same buffer, so it must outlive their use;
  // moving the vector keeps them valid, copying it would not.
  std::vector<std::uint64_t> buffer((first + 7) / 8);
  DWORD needed = 0;
  if (query(buffer.data(), first, &needed)) return buffer;
  // Another error would not be cured by a larger buffer, so it is returned at once.
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return base::fail(lastServiceError());
  buffer.assign((needed + 7) / 8, 0);
  // There is no third try: if the configuration grows between the two calls, this one fails and
  // the caller gets the error.
  if (!query(buffer.data(), needed, &needed)) return base::fail(lastServiceError());
  return buffer;
}

base::Result<> setDescription(SC_HANDLE service, const std::string& description) {
  std::wstring wide = win::widen(description);
  // The structure takes a non-const pointer and only borrows the text, so `wide` has to live until
  // the call returns. An empty text removes the description.
  SERVICE_DESCRIPTIONW info{wide.data()};
  if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &info)) return base::fail(lastServiceError());
  return {};
}

// One open service. It owns the handle, and what its methods may do depends on the rights
// Scm::open or Scm::create asked for: with query rights alone, the system refuses start, stop,
// changeConfig and remove.
class ScmService : public Service {
 public:
  ScmService(SC_HANDLE handle, std::string name) : handle_(handle), name_(std::move(name)) {}

  base::Result<ServiceState> queryStatus() override {
    SERVICE_STATUS status{};
    if (!QueryServiceStatus(handle_.get(), &status)) return base::fail(lastServiceError());
    return stateFrom(status.dwCurrentState);
  }

  base::Result<ServiceConfig> queryConfig() override {
    // Two queries are needed because Windows keeps the description apart from the main
    // configuration. The strings are copied into `config`, so nothing in the result points into
    // the raw buffers.
    VB_TRY_ASSIGN(auto raw, queryGrowing(kConfigBuffer, [this](void* buf, DWORD size, DWORD* needed) {
                    return QueryServiceConfigW(handle_.get(), static_cast<QUERY_SERVICE_CONFIGW*>(buf), size, needed);
                  }));
    const auto* qc = reinterpret_cast<const QUERY_SERVICE_CONFIGW*>(raw.data());
    ServiceConfig config;
    config.name = name_;
    config.displayName = text(qc->lpDisplayName);
    // Service type and error control stay as the system's raw numbers, so changeConfig can write
    // them back unchanged.
    config.serviceType = qc->dwServiceType;
    config.startType = startTypeFrom(qc->dwStartType);
    config.errorControl = qc->dwErrorControl;
    config.dependencies = fromMultiString(qc->lpDependencies);
    config.account = accountFrom(qc->lpServiceStartName);
    config.commandLine = text(qc->lpBinaryPathName);

    VB_TRY_ASSIGN(auto rawDescription, queryGrowing(kConfigBuffer, [this](void* buf, DWORD size, DWORD* needed) {
                    return QueryServiceConfig2W(handle_.get(), SERVICE_CONFIG_DESCRIPTION, static_cast<BYTE*>(buf),
                                                size, needed);
                  }));
    config.description = text(reinterpret_cast<const SERVICE_DESCRIPTIONW*>(rawDescription.data())->lpDescription);
    return config;
  }

  base::Result<> changeConfig(const ServiceConfig& config) override {
    std::wstring binary = win::widen(config.commandLine);
    std::wstring dependencies = multiString(config.dependencies);
    // Here a null account would mean "keep the current one", so the system account must be named
    // outright, unlike in create, where null selects it.
    std::wstring account = config.account.empty() ? L"LocalSystem" : win::widen(config.account);
    std::wstring display = win::widen(config.displayName);
    // A null argument leaves that setting as it is: the load order group, the tag and the
    // password. The start type is passed by its numeric value, so StartType must carry the
    // system's codes: 2 automatic, 3 on demand, 4 disabled.
    if (!ChangeServiceConfigW(handle_.get(), config.serviceType, static_cast<DWORD>(config.startType),
                              config.errorControl, binary.c_str(), nullptr, nullptr, dependencies.c_str(),
                              account.c_str(), nullptr, display.c_str())) {
      return base::fail(lastServiceError());
    }
    return {};
  }

  // Success means the start was accepted, not that the service is running; queryStatus tells when
  // it gets there.
  base::Result<> start() override {
    if (!StartServiceW(handle_.get(), 0, nullptr)) return base::fail(lastServiceError());
    return {};
  }

  base::Result<> stop() override {
    SERVICE_STATUS status{};
    // Returns once the service has taken the request, possibly still in StopPending. `status` is
    // required by the call and not used.
    if (!ControlService(handle_.get(), SERVICE_CONTROL_STOP, &status)) return base::fail(lastServiceError());
    return {};
  }

  base::Result<> remove() override {
    // This only marks the service for deletion. The system removes it when it has stopped and
    // every open handle to it, this object's included, is closed.
    if (!DeleteService(handle_.get())) return base::fail(lastServiceError());
    return {};
  }

 private:
  ScHandle handle_;
  std::string name_;
};

// The connection to the service manager. It hands out ScmService objects that own their handles
// and do not refer back to it.
class Scm : public ServiceManager {
 public:
  explicit Scm(SC_HANDLE handle) : handle_(handle) {}

  base::Result<std::unique_ptr<Service>> open(const std::string& name, Access access) override {
    // Read access asks for just what queryConfig and queryStatus need, so an account without
    // administrative rights can usually still open a service.
    const DWORD rights = access == Access::Full ? SERVICE_ALL_ACCESS : SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS;
    SC_HANDLE service = OpenServiceW(handle_.get(), win::widen(name).c_str(), rights);
    if (service == nullptr) return base::fail(lastServiceError());
    return std::make_unique<ScmService>(service, name);
  }

  base::Result<std::unique_ptr<Service>> create(const ServiceConfig& config) override {
    std::wstring name = win::widen(config.name);
    std::wstring display = win::widen(config.displayName);
    std::wstring binary = win::widen(config.commandLine);
    std::wstring dependencies = multiString(config.dependencies);
    std::wstring account = win::widen(config.account);
    // Null for the account selects LocalSystem, matching the empty account that queryConfig
    // reports. The last null is the password.
    SC_HANDLE service =
        CreateServiceW(handle_.get(), name.c_str(), display.c_str(), SERVICE_ALL_ACCESS, config.serviceType,
                       static_cast<DWORD>(config.startType), config.errorControl, binary.c_str(), nullptr, nullptr,
                       dependencies.c_str(), config.account.empty() ? nullptr : account.c_str(), nullptr);
    if (service == nullptr) return base::fail(lastServiceError());
    // From here the handle belongs to `created`; the raw `service` is only borrowed below.
    auto created = std::make_unique<ScmService>(service, config.name);
    // A service without the description it was given would be a different service: undo it.
    if (auto described = setDescription(service, config.description); !described) {
      // The error was taken before this call, so the caller sees why the description failed. The
      // deletion can complete once `created` closes the handle on return.
      DeleteService(service);
      return base::fail(described.error());
    }
    return created;
  }

  base::Result<> registerEventSource(const std::string& name) override {
    std::wstring path = kEventLogApplication + win::widen(name);
    HKEY key = nullptr;
    // Opens the key if it already exists, so registering a source again just rewrites its two
    // values. Registry functions return their error code instead of setting the last error, hence
    // systemError(rc) here.
    LSTATUS rc =
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
    if (rc != ERROR_SUCCESS) return base::fail(win::systemError(static_cast<DWORD>(rc)));
    const std::wstring file = kEventMessageFile;
    // The size is in bytes and includes the terminating null.
    rc = RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(file.c_str()),
                        static_cast<DWORD>((file.size() + 1) * sizeof(wchar_t)));
    if (rc == ERROR_SUCCESS) {
      rc = RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&kTypesSupported),
                          sizeof(kTypesSupported));
    }
    // The key is closed whether or not the values were written, and `rc` still holds the first
    // failure.
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) return base::fail(win::systemError(static_cast<DWORD>(rc)));
    return {};
  }

  base::Result<> removeEventSource(const std::string& name) override {
    std::wstring path = kEventLogApplication + win::widen(name);
    // A source that was never registered is an error here, not a success. RegDeleteKeyW also
    // refuses a key that has subkeys.
    LSTATUS rc = RegDeleteKeyW(HKEY_LOCAL_MACHINE, path.c_str());
    if (rc != ERROR_SUCCESS) return base::fail(win::systemError(static_cast<DWORD>(rc)));
    return {};
  }

 private:
  ScHandle handle_;
};

}  // namespace

base::Result<std::unique_ptr<ServiceManager>> ConnectServiceManager(Access access) {
  // Creating services needs Full, which normally takes an elevated process; a plain connection is
  // enough to open existing ones for reading.
  const DWORD rights = access == Access::Full ? SC_MANAGER_ALL_ACCESS : SC_MANAGER_CONNECT;
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, rights);
  if (scm == nullptr) return base::fail(lastServiceError());
  return std::make_unique<Scm>(scm);
}

}  // namespace velmarin::platform
