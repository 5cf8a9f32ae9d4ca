#pragma once

// What the entry point prints and how an outcome becomes an exit status.

#include <optional>

#include "base/error.h"

namespace velmarin::entry {

// Prints "Velmarin Backup — <version text>" as one line on standard output; returns 0.
int printVersion();

// Prints the usage text on standard error; returns 2.
int usage();

// Ends an elevated service command: records "ok" or the error's text in the file named by
// VELMARIN_BACKUP_RESULT when it is set (a failure to write is ignored), prints "ok" on
// standard output or the error's text on standard error, and returns 0 or 1.
int finish(const std::optional<base::Error>& err);

}  // namespace velmarin::entry
