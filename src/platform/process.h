#pragma once

// Child processes for the dump tools: started from an argument list (never
// through a shell), with extra environment entries, standard output and
// standard error merged into one pipe that the caller reads line by line, and
// terminated, together with anything it started, when its Context is cancelled.
// A child whose standard error is noise (a dialog's toolkit warnings) can have it
// discarded, so that its output is only what it meant to answer.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace velmarin::platform {

struct EnvVar {
  std::string name;
  std::string value;
};

// What becomes of the child's standard error.
enum class StdErr {
  Merged,     // into the same pipe as standard output
  Discarded,  // thrown away
};

struct Command {
  std::string program;                 // path of the executable, used as given
  std::vector<std::string> args = {};  // arguments after the program name
  std::vector<EnvVar> env = {};        // added to this process's environment, replacing same-named variables
  base::Context ctx = base::Context::Background();  // the child is terminated once this is done
  StdErr errors = StdErr::Merged;
};

// The longest output line readLine accepts, line end not counted.
inline constexpr std::size_t kMaxLine = std::size_t{1} << 20;

// readLine met a line longer than kMaxLine.
extern const base::Error ErrLineTooLong;

class Process {
 public:
  // Starts the child. The error carries the system's reason ("iniciar <program>: <reason>").
  [[nodiscard]] static base::Result<Process> Start(const Command& cmd);

  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // A child still running is killed and reaped.
  ~Process();

  // The next output line without its line end ("\n", or "\r\n"); nothing once
  // the output has ended. May run on one thread while wait() runs on another.
  [[nodiscard]] base::Result<std::optional<std::string>> readLine();

  // Blocks until the child ends and gives its exit code (a child ended by a
  // signal answers 128 + the signal number). Call it once.
  [[nodiscard]] base::Result<int> wait();

  // Ends the output once what is already buffered has been read, even when a
  // process the child started still holds the pipe open. Safe from any thread.
  void closeOutput();

  // Ends the child and everything it started, without waiting.
  void terminate();

  struct Impl;

 private:
  explicit Process(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// What a child left when it ended: its exit code and its whole output, lines joined
// with "\n" (no line end after the last).
struct Collected {
  int exitCode = 0;
  std::string output;
};

// Starts the command, reads its output to the end and waits for it.
[[nodiscard]] base::Result<Collected> RunCollecting(const Command& cmd);

}  // namespace velmarin::platform
