#include <cstdlib>
#include <filesystem>

#include "platform/tools.h"

namespace velmarin::platform {

// FIREBIRD, Firebird's own installation-folder variable, stands where Windows
// keeps the default instance in the registry; the patterns cover the vendor's
// /opt installs and the distribution packages.
ToolSearch SystemToolSearch() {
  ToolSearch where;
  const char* instance = std::getenv("FIREBIRD");
  if (instance != nullptr && *instance != '\0') {
    std::filesystem::path dir(instance);
    where.gbakInstance = {(dir / "gbak").string(), (dir / "bin" / "gbak").string()};
  }
  where.gbakPatterns = {"/opt/firebird*/bin/gbak", "/usr/lib/*/firebird/*/bin/gbak", "/usr/bin/gbak"};
  where.pgDumpPatterns = {"/usr/lib/postgresql/*/bin/pg_dump", "/usr/pgsql-*/bin/pg_dump"};
  return where;
}

std::string PsqlBeside(const std::string& pgDump) {
  return (std::filesystem::path(pgDump).parent_path() / "psql").string();
}

}  // namespace velmarin::platform
