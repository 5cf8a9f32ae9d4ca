/*
 * Runs a command to its end and returns its joined output lines and exit code.
 */
#include "platform/process.h"

namespace velmarin::platform {

base::Result<Collected> RunCollecting(const Command& cmd) {
  VB_TRY_ASSIGN(Process process, Process::Start(cmd));
  Collected collected;
  for (;;) {
    VB_TRY_ASSIGN(std::optional<std::string> line, process.readLine());
    if (!line) break;
    if (!collected.output.empty()) collected.output += '\n';
    collected.output += *line;
  }
  // Waited for only after the output has ended: a child blocked on a full pipe would not exit.
  VB_TRY_ASSIGN(collected.exitCode, process.wait());
  return collected;
}

}  // namespace velmarin::platform
