/*
 * Keeps contexts as a tree of mutex-guarded states: a child owns its parent, a parent knows its
 * children only weakly. finish records why a state ended, wakes its waiters and passes the reason
 * down. No timer runs here, so a passed deadline takes effect when done, err or wait_for looks at
 * it through checkDone.
 */
#include "base/context.h"

#include <condition_variable>
#include <mutex>
#include <vector>

namespace velmarin::base {

const Error ErrCanceled = Error::Sentinel("context canceled");
const Error ErrDeadlineExceeded = Error::Sentinel("context deadline exceeded");

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;
  std::optional<Clock::time_point> deadline;
  std::vector<std::weak_ptr<State>> children;
  std::shared_ptr<State> parent;  // keeps the chain alive while a child lives
};

namespace {

using StatePtr = std::shared_ptr<Context::State>;

// The first reason stays; later calls return early. Children are taken out under the lock but
// finished after its release, so this function never holds two states' mutexes together.
void finish(const StatePtr& s, const Error& why) {
  std::vector<std::weak_ptr<Context::State>> children;
  {
    std::lock_guard lock(s->mu);
    if (s->err) return;
    s->err = why;
    children.swap(s->children);
  }
  s->cv.notify_all();
  for (auto& weak : children) {
    if (auto child = weak.lock()) finish(child, why);
  }
}

// Marks the state done when its deadline has passed; true when done.
bool checkDone(const StatePtr& s) {
  std::optional<Context::Clock::time_point> deadline;
  {
    std::lock_guard lock(s->mu);
    if (s->err) return true;
    deadline = s->deadline;
  }
  if (deadline && Context::Clock::now() >= *deadline) {
    finish(s, ErrDeadlineExceeded);
    return true;
  }
  return false;
}

StatePtr makeChild(const StatePtr& parent, std::optional<Context::Clock::time_point> deadline) {
  auto child = std::make_shared<Context::State>();
  child->parent = parent;
  std::optional<Error> parentErr;
  {
    std::lock_guard lock(parent->mu);
    // The earlier deadline wins: 20 s asked under a parent with 5 s left gives 5 s.
    if (parent->deadline && (!deadline || *parent->deadline < *deadline)) deadline = parent->deadline;
    parentErr = parent->err;
    // Testing the error and registering under one lock leaves no gap: a parent ending concurrently
    // either shows its error here or finds the child in its list.
    if (!parentErr) {
      std::erase_if(parent->children, [](const auto& w) { return w.expired(); });
      parent->children.push_back(child);
    }
  }
  child->deadline = deadline;
  if (parentErr) finish(child, *parentErr);
  return child;
}

}  // namespace

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::withCancel() const { return Context(makeChild(state_, std::nullopt)); }

Context Context::withDeadline(Clock::time_point deadline) const { return Context(makeChild(state_, deadline)); }

Context Context::withTimeout(Clock::duration timeout) const { return withDeadline(Clock::now() + timeout); }

void Context::cancel() const { finish(state_, ErrCanceled); }

bool Context::done() const { return checkDone(state_); }

std::optional<Error> Context::err() const {
  checkDone(state_);
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<Context::Clock::time_point> Context::deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

bool Context::wait_for(Clock::duration d) const {
  auto until = Clock::now() + d;
  {
    std::unique_lock lock(state_->mu);
    // Sleeps to the nearer limit: with a deadline 20 s away, a 24 h wait ends after 20 s.
    // checkDone then records the expiry and gives true; it locks mu again, so it must run outside
    // this block.
    bool byDeadline = state_->deadline && *state_->deadline <= until;
    auto limit = byDeadline ? *state_->deadline : until;
    state_->cv.wait_until(lock, limit, [&] { return state_->err.has_value(); });
    if (state_->err) return true;
  }
  return checkDone(state_);
}

}  // namespace velmarin::base
