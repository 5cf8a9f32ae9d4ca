// Looking at the installed service without administrator rights, and the
// questions the repair decisions ask of what was seen.

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/text.h"
#include "winsvc/manage.h"

namespace velmarin::winsvc {
namespace {

using namespace std::chrono_literals;
using base::fail;
using base::wrap;

// Bounds the one status request inspect makes, so a service that does not answer delays the repair
// decision by about this long at most.
constexpr auto kStatusLimit = 3s;

// A Windows-style path reduced to its plain form: forward slashes read as
// backslashes, repeated separators, "." and ".." elements removed.
std::string cleanPath(std::string_view path) {
  std::string s(path);
  std::ranges::replace(s, '/', '\\');
  std::string volume;
  // The drive is set aside so that ".." cannot remove it: "C:\a\..\..\b" gives "C:\b".
  if (s.size() >= 2 && s[1] == ':') {
    volume = s.substr(0, 2);
    s.erase(0, 2);
  }
  const bool rooted = !s.empty() && s.front() == '\\';
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The last part ends at s.size(), which moves start one past it and ends the loop.
  while (start <= s.size()) {
    std::size_t end = s.find('\\', start);
    if (end == std::string::npos) end = s.size();
    std::string part = s.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    // A ".." cancels the part before it. With nothing left to cancel it is dropped at the root but
    // kept in a relative path, so "a\..\..\b" gives "..\b".
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      if (rooted) continue;
    }
    parts.push_back(std::move(part));
  }
  std::string out = volume + (rooted ? "\\" : "");
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i > 0 ? "\\" : "") + parts[i];
  return out.empty() ? "." : out;
}

}  // namespace

// Query access is enough for everything read here. A service that does not exist is a valid
// answer, a default estado, while any other failure to connect, open or read is an error.
base::Result<estado> inspect(const Deps& deps) {
  auto manager = deps.connect(platform::Access::Query);
  if (!manager) return fail(wrap("consultar serviços", manager.error()));
  auto service = (*manager)->open(std::string(kServiceName), platform::Access::Query);
  if (!service) {
    if (base::is(service.error(), platform::ErrServiceDoesNotExist)) return estado{};
    return fail(wrap("consultar serviço", service.error()));
  }
  estado e;
  e.instalado = true;
  auto state = (*service)->queryStatus();
  if (!state) return fail(wrap("estado do serviço", state.error()));
  // A service still starting counts as running, so callers do not take it for a stopped one.
  e.rodando = *state == platform::ServiceState::Running || *state == platform::ServiceState::StartPending;
  auto config = (*service)->queryConfig();
  if (!config) return fail(wrap("configuração do serviço", config.error()));
  e.automatico = config->startType == platform::StartType::Automatic;
  e.comando = config->commandLine;
  // Only a running service can answer, so build and emBackup keep their defaults otherwise;
  // precisaTrocar looks at build only when rodando is set.
  if (e.rodando) {
    auto api = consultarAPI(deps);
    e.build = api.build;
    e.emBackup = api.emBackup;
  }
  return e;
}

// Never fails: no answer, a body that is not a JSON object or a field of the wrong type gives a
// default infoAPI, even when build was already read. A missing or null field just keeps its own
// default.
infoAPI consultarAPI(const Deps& deps) {
  auto body = deps.statusBody(kStatusLimit);
  if (!body) return {};
  // With exceptions off, bad JSON yields a discarded value, which the is_object test below turns
  // away.
  const auto json = nlohmann::json::parse(*body, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) return {};
  infoAPI info;
  if (auto build = json.find("build"); build != json.end() && !build->is_null()) {
    if (!build->is_number_integer()) return {};
    info.build = build->get<std::int64_t>();
  }
  if (auto backup = json.find("backup"); backup != json.end() && !backup->is_null()) {
    if (!backup->is_string()) return {};
    info.emBackup = backup->get<std::string>() == "running";
  }
  return info;
}

// Takes the executable out of a service command line: "C:\A B\v.exe" in quotes followed by service
// gives C:\A B\v.exe. It undoes what comandoServico builds, so the two must change together.
std::string exeDoComando(std::string_view commandLine) {
  const std::string_view s = base::trim(commandLine);
  if (s.starts_with('"')) {
    const std::size_t close = s.find('"', 1);
    if (close != std::string_view::npos) return std::string(s.substr(1, close - 1));
    // The opening quote is never closed, so quotes are stripped from both ends and the rest is
    // kept whole.
    const std::size_t first = s.find_first_not_of('"');
    if (first == std::string_view::npos) return "";
    return std::string(s.substr(first, s.find_last_not_of('"') - first + 1));
  }
  // Without quotes a space may belong to the path, so the cut comes after the first ".exe" in any
  // letter case. Lowering ASCII letters keeps positions, so the index also fits s.
  const std::size_t exe = base::lowerASCII(s).find(".exe");
  if (exe != std::string::npos) return std::string(s.substr(0, exe + 4));
  return std::string(s);
}

// When either path is unknown the answer is false, so a service is not repointed on a guess. Both
// sides are cleaned and lowered, so slash style and ASCII case do not count as a difference.
bool caminhoDiferente(const estado& e, const Deps& deps) {
  if (e.comando.empty()) return false;
  auto exe = deps.exePath();
  if (!exe) return false;
  return base::lowerASCII(cleanPath(exeDoComando(e.comando))) != base::lowerASCII(cleanPath(*exe));
}

bool precisaTrocar(const estado& e, const Deps& deps) {
  if (caminhoDiferente(e, deps)) return true;
  // Only an older running build is replaced: 26 gives way to 27, while 28 is left alone. A build
  // of 0 here means this executable's number is unknown, and then only the path decides.
  if (e.rodando && deps.build > 0) return e.build < deps.build;
  return false;
}

}  // namespace velmarin::winsvc
