/*
 * Converts a service's configuration to the text of a systemd unit and back, and maps systemctl's
 * words to service states and start types. UnitFileText and ParseUnitFile are a pair: the
 * dependency names and doubled characters that one writes are undone by the other, so a format
 * change must be made in both. The functions share no mutable state and touch neither files nor
 * processes.
 */
#include "platform/posix/systemd_unit.h"

#include <sstream>

namespace velmarin::platform::systemd {
namespace {

// The Windows dependency on the TCP/IP stack is systemd's "network is up".
constexpr std::string_view kTcpip = "Tcpip";
constexpr std::string_view kNetworkTarget = "network-online.target";

std::string unitForDependency(const std::string& dependency) {
  return dependency == kTcpip ? std::string(kNetworkTarget) : dependency + ".service";
}

std::string dependencyForUnit(std::string_view unit) {
  if (unit == kNetworkTarget) return std::string(kTcpip);
  constexpr std::string_view suffix = ".service";
  if (unit.ends_with(suffix)) unit.remove_suffix(suffix.size());
  return std::string(unit);
}

std::string escapeExec(std::string_view commandLine) {
  std::string out;
  for (char c : commandLine) {
    if (c == '%' || c == '$') out += c;
    out += c;
  }
  return out;
}

// Keeps one character of each doubled pair, from left to right, so "%%%%" gives "%%" and "100%%"
// gives "100%". A single % or $ stays as it is.
std::string unescapeExec(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    out += value[i];
    if ((value[i] == '%' || value[i] == '$') && i + 1 < value.size() && value[i + 1] == value[i]) ++i;
  }
  return out;
}

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

std::string UnitNameFor(std::string_view serviceName) {
  if (serviceName == "VelmarinBackupService") return "velmarin-backup.service";
  return std::string(serviceName) + ".service";
}

base::Result<std::string> UnitFileText(const ServiceConfig& config) {
  bool broken =
      hasLineBreak(config.displayName) || hasLineBreak(config.description) || hasLineBreak(config.commandLine);
  for (const auto& d : config.dependencies) broken = broken || hasLineBreak(d);
  if (broken) return base::fail("configuração do serviço com quebra de linha");

  std::ostringstream out;
  // Description= carries the display name, so the description goes in a comment, which must come
  // before the first section header for ParseUnitFile to find it.
  if (!config.description.empty()) out << "# " << config.description << "\n";
  out << "[Unit]\n";
  out << "Description=" << config.displayName << "\n";
  for (const auto& d : config.dependencies) {
    // Wants pulls the other unit in without failing this one if it does not start, and After makes
    // this one wait for it; neither implies the other.
    out << "Wants=" << unitForDependency(d) << "\n";
    out << "After=" << unitForDependency(d) << "\n";
  }
  out << "\n[Service]\n";
  out << "Type=simple\n";
  out << "ExecStart=" << escapeExec(config.commandLine) << "\n";
  out << "\n[Install]\n";
  out << "WantedBy=multi-user.target\n";
  return out.str();
}

ServiceConfig ParseUnitFile(std::string_view text) {
  ServiceConfig config;
  bool inSection = false;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("[")) {
      inSection = true;
    } else if (!inSection && line.starts_with("# ")) {
      config.description = line.substr(2);
    } else if (line.starts_with("Description=")) {
      config.displayName = line.substr(std::string_view("Description=").size());
    } else if (line.starts_with("After=")) {
      // Only After is read, because the Wants line beside it names the same unit and would add the
      // dependency twice.
      config.dependencies.push_back(dependencyForUnit(std::string_view(line).substr(6)));
    } else if (line.starts_with("ExecStart=")) {
      config.commandLine = unescapeExec(std::string_view(line).substr(10));
    }
  }
  return config;
}

ServiceState StateFromActiveState(std::string_view activeState) {
  if (activeState == "active" || activeState == "reloading") return ServiceState::Running;
  if (activeState == "activating") return ServiceState::StartPending;
  if (activeState == "deactivating") return ServiceState::StopPending;
  if (activeState == "inactive" || activeState == "failed") return ServiceState::Stopped;
  return ServiceState::Other;
}

StartType StartTypeFromEnabled(std::string_view enabledState) {
  if (enabledState == "enabled" || enabledState == "enabled-runtime") return StartType::Automatic;
  // A masked unit cannot be started at all, whereas a "disabled" one can still be started by hand
  // and so falls through to Demand.
  if (enabledState.starts_with("masked")) return StartType::Disabled;
  return StartType::Demand;
}

}  // namespace velmarin::platform::systemd
