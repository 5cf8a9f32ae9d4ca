#pragma once

// Database dumps through the vendors' own tools: Firebird's gbak in backup mode
// and PostgreSQL's pg_dump in its custom format, after a connection test with
// psql. Tool output becomes log lines; passwords reach the tools only through
// their environment, never through the command line. A process with more
// rights than its users (the service) starts a tool only when no ordinary user
// can change it: the routine that names the tool is theirs to write.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "job/request.h"
#include "platform/process.h"
#include "platform/tool_trust.h"

namespace velmarin::job {

// Writes a gbak backup of host/port:database to output. `rights` decides
// whether the tool is checked first (platform::ToolToRun).
[[nodiscard]] base::Result<> dumpFirebird(const base::Context& ctx, const std::string& tool, const std::string& host,
                                          int port, const std::string& database, const std::string& user,
                                          const std::string& password, const std::string& output,
                                          const Reporter& report, platform::Rights rights = platform::ProcessRights());

// Checks the connection with psql beside the tool, then writes a pg_dump
// custom-format archive of the database to output. With Rights::AboveUser both
// pg_dump and psql are checked before either starts.
[[nodiscard]] base::Result<> dumpPostgres(const base::Context& ctx, const std::string& tool, const std::string& host,
                                          int port, const std::string& database, const std::string& user,
                                          const std::string& password, const std::string& output,
                                          const Reporter& report, platform::Rights rights = platform::ProcessRights());

// When the newest ordinary line of a tool reaches the log: once a second in a
// real run; tests drive their own pace so that nothing depends on timing.
class FlushPace {
 public:
  virtual ~FlushPace() = default;
  // Waits for the next turn; false once stop() was called, and from then on at once.
  [[nodiscard]] virtual bool next() = 0;
  // Ends the waiting for good. Safe from any thread.
  virtual void stop() = 0;
};

// A new pace for each tool run.
using PaceFactory = std::function<std::unique_ptr<FlushPace>()>;

// One turn a second.
[[nodiscard]] std::unique_ptr<FlushPace> everySecond();

// Runs a tool to its end, streaming its output into the reporter: serious lines
// at once, the newest ordinary line at each turn of the pace (unless it was the
// one shown last) and once more at the end, and no line that mentions a
// password. Nothing on exit code 0, else "exit status N".
[[nodiscard]] base::Result<> runTool(const platform::Command& cmd, const Reporter& report,
                                     const PaceFactory& pace = everySecond);

// True when a tool line reports an error, a warning or a failure.
[[nodiscard]] bool linhaGrave(std::string_view text);

}  // namespace velmarin::job
