/*
 * Cuts a growing buffer into lines. next() searches from start_ and, finding no line end, calls
 * fill, which appends through room() and commit() or marks the end with end().
 */
#include "platform/common/line_splitter.h"

#include "platform/process.h"

namespace velmarin::platform::detail {
namespace {

std::string withoutCR(std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

base::Result<std::optional<std::string>> LineSplitter::next(const Fill& fill) {
  std::size_t scanned = 0;  // bytes after start_ already searched for a line end
  for (;;) {
    const std::size_t nl = buf_.find('\n', start_ + scanned);
    const std::size_t lineEnd = nl == std::string::npos ? buf_.size() : nl;
    std::size_t length = lineEnd - start_;
    // A final \r may be half of a line end, so it does not count: kMaxLine bytes followed by \r\n
    // still pass.
    if (length > 0 && buf_[lineEnd - 1] == '\r') --length;
    if (length > kMaxLine) return base::fail(ErrLineTooLong);
    if (nl != std::string::npos) {
      std::string line = buf_.substr(start_, nl - start_);
      start_ = nl + 1;
      return withoutCR(std::move(line));
    }
    if (eof_) {
      if (start_ == buf_.size()) return std::optional<std::string>();
      std::string line = buf_.substr(start_);
      start_ = buf_.size();
      return withoutCR(std::move(line));
    }
    // What is left holds no \n, so the next pass searches only new bytes. The count is relative to
    // start_ because room() shifts the buffer.
    scanned = buf_.size() - start_;
    VB_TRY(fill());
  }
}

// Drops the bytes already handed out before growing; the pointer holds only until the buffer next
// changes.
char* LineSplitter::room(std::size_t n) {
  if (start_ > 0) {
    buf_.erase(0, start_);
    start_ = 0;
  }
  committed_ = buf_.size();
  buf_.resize(committed_ + n);
  return buf_.data() + committed_;
}

void LineSplitter::commit(std::size_t got) { buf_.resize(committed_ + got); }

}  // namespace velmarin::platform::detail
