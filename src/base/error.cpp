/*
 * Errors are handles to shared nodes, so copies keep their identity and wrapping links a new node
 * in front of the old chain.
 */
#include "base/error.h"

namespace velmarin::base {

Error::Error(std::string text) : node_(std::make_shared<Node>()) { node_->text = std::move(text); }

Error Error::Sentinel(std::string text) {
  Error e(std::move(text));
  e.node_->sentinel = true;
  return e;
}

Error wrap(std::string_view prefix, const Error& cause) {
  std::string text(prefix);
  text += ": ";
  text += cause.text();
  return wrapAs(std::move(text), cause);
}

Error wrapAs(std::string text, const Error& cause) {
  Error e(std::move(text));
  e.node_->cause = std::make_shared<const Error>(cause);
  return e;
}

bool is(const Error& err, const Error& target) {
  // A target made without Sentinel never matches, not even when compared with itself.
  if (!target.node_->sentinel) return false;
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->node_ == target.node_) return true;
  }
  return false;
}

}  // namespace velmarin::base
