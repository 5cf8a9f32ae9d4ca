#pragma once

// Discovery of the database vendors' dump tools (Firebird's gbak, PostgreSQL's
// pg_dump) installed on this machine. Every failure along the way leads to the
// next candidate; nothing found is the empty text.

#include <string>
#include <vector>

namespace velmarin::platform {

// Where the search looks.
struct ToolSearch {
  // Exact paths of gbak inside the registered default Firebird installation,
  // tried in order before any pattern; empty when none is registered.
  std::vector<std::string> gbakInstance;
  // File-name patterns ("*" matches any run of characters within one path
  // element), searched with the newest-match rule.
  std::vector<std::string> gbakPatterns;
  std::vector<std::string> pgDumpPatterns;
};

// This machine's search places.
[[nodiscard]] ToolSearch SystemToolSearch();

// The full path of a gbak / pg_dump, or "" when none is installed.
[[nodiscard]] std::string FindGbak();
[[nodiscard]] std::string FindPgDump();
[[nodiscard]] std::string FindGbak(const ToolSearch& where);
[[nodiscard]] std::string FindPgDump(const ToolSearch& where);

// The path of PostgreSQL's psql in the same folder as the given pg_dump.
[[nodiscard]] std::string PsqlBeside(const std::string& pgDump);

// Expands every pattern (skipping empty ones and ones that begin with a
// backslash, i.e. whose root variable was missing), sorts all matches in plain
// byte order and answers the greatest one that is a regular file, or "".
// Plain byte order means PostgreSQL 9.6 wins over 16.
[[nodiscard]] std::string newestMatch(const std::vector<std::string>& patterns);

}  // namespace velmarin::platform
