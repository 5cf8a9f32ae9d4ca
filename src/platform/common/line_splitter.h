#pragma once

// The output of a child process cut into lines, shared by each system's Process: the
// system's reading code appends what it reads, and the splitter hands out whole lines.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"

namespace velmarin::platform::detail {

class LineSplitter {
 public:
  // Reads more output into the splitter (room, then commit), or calls end() when there
  // is no more; may also return having read nothing, to be called again.
  using Fill = std::function<base::Result<>()>;

  // The next line without its line end ("\n" or "\r\n"), the last one also without;
  // nothing once the output has ended; ErrLineTooLong past kMaxLine.
  [[nodiscard]] base::Result<std::optional<std::string>> next(const Fill& fill);

  // Room for up to `n` bytes after the output not yet handed out; commit(got) keeps
  // the first `got` of them.
  [[nodiscard]] char* room(std::size_t n);
  void commit(std::size_t got);
  // The output has ended: what is left goes out as the last line.
  void end() { eof_ = true; }

 private:
  std::string buf_;
  std::size_t start_ = 0;      // first byte of buf_ not yet handed out
  std::size_t committed_ = 0;  // size of buf_ before the last room()
  bool eof_ = false;
};

}  // namespace velmarin::platform::detail
