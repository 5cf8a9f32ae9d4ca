#pragma once

// Database dumps through the vendors' own tools: Firebird's gbak in backup mode
// and PostgreSQL's pg_dump in its custom format, after a connection test with
// psql. Tool output becomes log lines; passwords reach the tools only through
// their environment, never through the command line.

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "job/request.h"
#include "platform/process.h"

namespace velmarin::job {

// Writes a gbak backup of host/port:database to output.
[[nodiscard]] base::Result<> dumpFirebird(const base::Context& ctx, const std::string& tool, const std::string& host,
                                          int port, const std::string& database, const std::string& user,
                                          const std::string& password, const std::string& output,
                                          const Reporter& report);

// Checks the connection with psql beside the tool, then writes a pg_dump
// custom-format archive of the database to output.
[[nodiscard]] base::Result<> dumpPostgres(const base::Context& ctx, const std::string& tool, const std::string& host,
                                          int port, const std::string& database, const std::string& user,
                                          const std::string& password, const std::string& output,
                                          const Reporter& report);

// Runs a tool to its end, streaming its output into the reporter: serious lines
// at once, ordinary progress lines at most once a second plus the last one, and
// no line that mentions a password. Nothing on exit code 0, else "exit status N".
[[nodiscard]] base::Result<> runTool(const platform::Command& cmd, const Reporter& report);

// True when a tool line reports an error, a warning or a failure.
[[nodiscard]] bool linhaGrave(std::string_view text);

}  // namespace velmarin::job
