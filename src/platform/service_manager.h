#pragma once

// The system's service manager, as the management commands use it: connect,
// open or create one service, read its state and configuration, change the
// configuration, start it, ask it to stop, delete it, and register or remove
// its event source. Every handle closes when its object is destroyed, so a
// caller releases everything on every way out by letting the objects go.

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace velmarin::platform {

// The service does not exist (ERROR_SERVICE_DOES_NOT_EXIST, 1060, on Windows).
extern const base::Error ErrServiceDoesNotExist;
// A start request found the service already running (ERROR_SERVICE_ALREADY_RUNNING, 1056).
extern const base::Error ErrServiceAlreadyRunning;

enum class ServiceState {
  Stopped,
  StartPending,
  StopPending,
  Running,
  Other,  // paused, pausing or continuing: states this program never asks for
};

enum class StartType {
  Automatic = 2,  // SERVICE_AUTO_START
  Demand = 3,     // SERVICE_DEMAND_START (manual)
  Disabled = 4,   // SERVICE_DISABLED
};

// How a service is set up. Fields that a system has no place for keep their
// defaults when read back.
struct ServiceConfig {
  std::string name;         // the service manager's name of the service
  std::string displayName;  // the name people see
  std::string description;
  unsigned serviceType = 0x10;  // own process
  StartType startType = StartType::Automatic;
  unsigned errorControl = 1;  // normal
  std::vector<std::string> dependencies;
  std::string account;      // empty: the system account, no password
  std::string commandLine;  // the binary path name: the executable and its arguments

  bool operator==(const ServiceConfig&) const = default;
};

// An open service.
class Service {
 public:
  virtual ~Service() = default;
  [[nodiscard]] virtual base::Result<ServiceState> queryStatus() = 0;
  [[nodiscard]] virtual base::Result<ServiceConfig> queryConfig() = 0;
  // Writes the configuration back as queryConfig reads it: the name stays the
  // service's own, and a description the system keeps apart stays as created.
  [[nodiscard]] virtual base::Result<> changeConfig(const ServiceConfig& config) = 0;
  [[nodiscard]] virtual base::Result<> start() = 0;
  // Sends the STOP control; it does not wait for the service to stop.
  [[nodiscard]] virtual base::Result<> stop() = 0;
  // Marks the service for deletion.
  [[nodiscard]] virtual base::Result<> remove() = 0;
};

// What a connection may do: only look (connect right, query config and status
// on services), or everything.
enum class Access { Query, Full };

// A connection to the local service manager.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // ErrServiceDoesNotExist (in the chain) when there is no such service.
  [[nodiscard]] virtual base::Result<std::unique_ptr<Service>> open(const std::string& name, Access access) = 0;
  [[nodiscard]] virtual base::Result<std::unique_ptr<Service>> create(const ServiceConfig& config) = 0;
  // The Application event-log source named after the service (nothing to do where
  // the system has no such log).
  [[nodiscard]] virtual base::Result<> registerEventSource(const std::string& name) = 0;
  [[nodiscard]] virtual base::Result<> removeEventSource(const std::string& name) = 0;
};

// Whether a service's command line always puts its executable path in quotes. The
// Windows service manager finds the end of an unquoted path by its ".exe" suffix, so
// there quotes are needed only around blanks; an executable without that suffix can
// be told from its arguments only when quoted.
[[nodiscard]] bool ServiceExeAlwaysQuoted();

// Connects to the local service manager with the given access.
[[nodiscard]] base::Result<std::unique_ptr<ServiceManager>> ConnectServiceManager(Access access);

}  // namespace velmarin::platform
