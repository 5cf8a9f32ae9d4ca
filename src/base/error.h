#pragma once

// Errors are values: a text, an optional identity (for errors callers must tell
// apart), an optional cause and an optional typed payload (a status code, say).
// Wrapping puts a short phrase in front of the cause's text, so the final text
// reads from the outermost step down to the root cause.

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace velmarin::base {

class Error {
 public:
  explicit Error(std::string text);

  // An error with an identity of its own: copies of it compare equal under is().
  static Error Sentinel(std::string text);

  template <typename T>
  static Error WithPayload(std::string text, T payload) {
    Error e(std::move(text));
    e.node_->payload = std::move(payload);
    return e;
  }

  [[nodiscard]] const std::string& text() const { return node_->text; }
  [[nodiscard]] const Error* cause() const { return node_->cause.get(); }

  friend Error wrap(std::string_view prefix, const Error& cause);
  friend Error wrapAs(std::string text, const Error& cause);
  friend bool is(const Error& err, const Error& target);
  template <typename T>
  friend const T* as(const Error& err);

 private:
  struct Node {
    std::string text;
    bool sentinel = false;
    std::shared_ptr<const Error> cause;
    std::any payload;
  };
  std::shared_ptr<Node> node_;
};

// "prefix: <cause text>", keeping the cause in the chain.
[[nodiscard]] Error wrap(std::string_view prefix, const Error& cause);
// An error with its own full text that still carries the cause in the chain.
[[nodiscard]] Error wrapAs(std::string text, const Error& cause);
// True when err or any error in its cause chain is the sentinel target.
[[nodiscard]] bool is(const Error& err, const Error& target);

// The first payload of type T along the cause chain, or nullptr.
template <typename T>
[[nodiscard]] const T* as(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (const T* p = std::any_cast<T>(&e->node_->payload)) return p;
  }
  return nullptr;
}

template <typename T = void>
using Result = std::expected<T, Error>;

// Shorthand for the failing side of a Result.
[[nodiscard]] inline std::unexpected<Error> fail(Error err) { return std::unexpected<Error>(std::move(err)); }
[[nodiscard]] inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}

}  // namespace velmarin::base

#define VB_CONCAT_INNER(a, b) a##b
#define VB_CONCAT(a, b) VB_CONCAT_INNER(a, b)

// Early return of the error of a Result-returning expression.
#define VB_TRY(expr)                                                            \
  do {                                                                          \
    auto&& vb_try_result_ = (expr);                                             \
    if (!vb_try_result_) return ::velmarin::base::fail(vb_try_result_.error()); \
  } while (0)

// Declares `lhs` from the value of a Result, or returns its error.
#define VB_TRY_ASSIGN(lhs, expr) VB_TRY_ASSIGN_IMPL(VB_CONCAT(vb_try_tmp_, __LINE__), lhs, expr)
#define VB_TRY_ASSIGN_IMPL(tmp, lhs, expr)                         \
  auto tmp = (expr);                                               \
  if (!tmp) return ::velmarin::base::fail(std::move(tmp).error()); \
  lhs = std::move(*tmp)
