// The service manager over systemd: the unit file in /etc/systemd/system is the
// service's configuration, `systemctl enable` its automatic start, and
// systemctl's ActiveState its state. systemctl runs from its absolute path, so
// what runs as root does not depend on PATH.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/posix/systemd_unit.h"
#include "platform/process.h"
#include "platform/service_manager.h"

namespace velmarin::platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSystemctl = "/usr/bin/systemctl";
// Present only while systemd runs the machine (the check sd_booted makes).
constexpr const char* kSystemdRuntime = "/run/systemd/system";

// systemctl's exit code and its standard output and error together.
base::Result<Collected> systemctl(std::vector<std::string> args) {
  Command command;
  command.program = kSystemctl;
  command.args = std::move(args);
  return RunCollecting(command);
}

// Runs systemctl and fails with its own words when it exits non-zero.
base::Result<std::string> systemctlOk(std::vector<std::string> args) {
  const std::string verb = args.front();
  VB_TRY_ASSIGN(auto outcome, systemctl(std::move(args)));
  if (outcome.exitCode != 0) {
    const std::string why = outcome.output.empty() ? "exit status " + std::to_string(outcome.exitCode) : outcome.output;
    return base::fail("systemctl " + verb + ": " + why);
  }
  return outcome.output;
}

// Writes the unit file whole or not at all.
base::Result<> writeUnit(const fs::path& file, const ServiceConfig& config) {
  VB_TRY_ASSIGN(auto text, systemd::UnitFileText(config));
  const fs::path temp = file.string() + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) return base::fail("gravar " + temp.string());
  }
  std::error_code ec;
  fs::rename(temp, file, ec);
  if (ec) {
    fs::remove(temp, ec);
    return base::fail("gravar " + file.string() + ": " + ec.message());
  }
  return {};
}

base::Result<> applyStartType(const std::string& unit, StartType startType) {
  VB_TRY(systemctlOk({startType == StartType::Automatic ? "enable" : "disable", unit}));
  return {};
}

base::Result<> daemonReload() {
  VB_TRY(systemctlOk({"daemon-reload"}));
  return {};
}

class SystemdService : public Service {
 public:
  SystemdService(std::string name, std::string unit)
      : name_(std::move(name)), unit_(std::move(unit)), file_(fs::path(systemd::kUnitFolder) / unit_) {}

  base::Result<ServiceState> queryStatus() override {
    VB_TRY_ASSIGN(auto state, systemctlOk({"show", "--property=ActiveState", "--value", unit_}));
    return systemd::StateFromActiveState(state);
  }

  base::Result<ServiceConfig> queryConfig() override {
    std::ifstream in(file_, std::ios::binary);
    if (!in) return base::fail("ler " + file_.string());
    std::ostringstream text;
    text << in.rdbuf();
    ServiceConfig config = systemd::ParseUnitFile(text.str());
    config.name = name_;
    // is-enabled answers non-zero for a disabled unit; its word is what counts.
    VB_TRY_ASSIGN(auto enabled, systemctl({"is-enabled", unit_}));
    config.startType = systemd::StartTypeFromEnabled(enabled.output);
    return config;
  }

  base::Result<> changeConfig(const ServiceConfig& config) override {
    VB_TRY(writeUnit(file_, config));
    VB_TRY(daemonReload());
    return applyStartType(unit_, config.startType);
  }

  base::Result<> start() override {
    VB_TRY(systemctlOk({"start", "--no-block", unit_}));
    return {};
  }

  base::Result<> stop() override {
    VB_TRY(systemctlOk({"stop", "--no-block", unit_}));
    return {};
  }

  base::Result<> remove() override {
    (void)systemctl({"disable", unit_});
    std::error_code ec;
    if (!fs::remove(file_, ec) && ec) return base::fail("remover " + file_.string() + ": " + ec.message());
    return daemonReload();
  }

 private:
  std::string name_;
  std::string unit_;
  fs::path file_;
};

class SystemdManager : public ServiceManager {
 public:
  base::Result<std::unique_ptr<Service>> open(const std::string& name, Access) override {
    const std::string unit = systemd::UnitNameFor(name);
    std::error_code ec;
    if (!fs::exists(fs::path(systemd::kUnitFolder) / unit, ec)) {
      return base::fail(base::wrap("unidade " + unit, ErrServiceDoesNotExist));
    }
    return std::make_unique<SystemdService>(name, unit);
  }

  base::Result<std::unique_ptr<Service>> create(const ServiceConfig& config) override {
    const std::string unit = systemd::UnitNameFor(config.name);
    const fs::path file = fs::path(systemd::kUnitFolder) / unit;
    std::error_code ec;
    if (fs::exists(file, ec)) return base::fail("a unidade " + unit + " já existe");
    VB_TRY(writeUnit(file, config));
    VB_TRY(daemonReload());
    VB_TRY(applyStartType(unit, config.startType));
    return std::make_unique<SystemdService>(config.name, unit);
  }

  // systemd keeps its services' output in the journal: there is no source to register.
  base::Result<> registerEventSource(const std::string&) override { return {}; }
  base::Result<> removeEventSource(const std::string&) override { return {}; }
};

}  // namespace

base::Result<std::unique_ptr<ServiceManager>> ConnectServiceManager(Access) {
  std::error_code ec;
  if (!fs::is_directory(kSystemdRuntime, ec)) return base::fail("systemd não está em execução neste computador");
  return std::make_unique<SystemdManager>();
}

}  // namespace velmarin::platform
