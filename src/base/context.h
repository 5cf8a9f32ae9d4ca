#pragma once

// Cancellation for blocking work: a context is cancelled explicitly or when its
// deadline passes, and cancelling a parent cancels every child made from it.
// Copies of a Context share one state.

#include <chrono>
#include <memory>
#include <optional>

#include "base/error.h"

namespace velmarin::base {

// "context canceled" and "context deadline exceeded", recognisable with is().
extern const Error ErrCanceled;
extern const Error ErrDeadlineExceeded;

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never cancelled unless cancel() is called on it.
  static Context Background();

  [[nodiscard]] Context withCancel() const;
  [[nodiscard]] Context withDeadline(Clock::time_point deadline) const;
  [[nodiscard]] Context withTimeout(Clock::duration timeout) const;

  void cancel() const;
  [[nodiscard]] bool done() const;
  // ErrCanceled or ErrDeadlineExceeded once done, otherwise nothing.
  [[nodiscard]] std::optional<Error> err() const;
  [[nodiscard]] std::optional<Clock::time_point> deadline() const;

  // Sleeps for up to `d`; returns early, with true, when the context is done.
  bool wait_for(Clock::duration d) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace velmarin::base
