/*
 * Decodes request targets and dispatches requests. ParseTarget fills the path and query that
 * Router::serve later relies on. serve runs the guards first, then looks for a route, then for an
 * embedded file, and otherwise answers 405 or 404. Routes, guards and files are stored by the
 * setup methods and only read while serving.
 */
#include "http/router.h"

#include <algorithm>
#include <cctype>

namespace velmarin::http {
namespace {

bool sameText(std::string_view a, std::string_view b) {
  // std::tolower needs the unsigned char cast, since a negative char would be undefined behaviour.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

enum class Plus { Literal, Space };

// The text with its %XX escapes decoded (and '+' as a blank in a query), or nothing
// when an escape is broken or stands for NUL.
std::optional<std::string> percentDecode(std::string_view text, Plus plus) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+' && plus == Plus::Space) {
      out += ' ';
    } else if (c != '%') {
      out += c;
    } else {
      // Both digits must exist: in "%4" the index 0 + 2 reaches the size 2 and is refused, while
      // "%41" passes.
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = hexDigit(text[i + 1]);
      const int lo = hexDigit(text[i + 2]);
      if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    }
  }
  return out;
}

// The segments between the slashes after the first: "/a/b" gives a, b; "/" gives one empty segment.
std::vector<std::string_view> segmentsOf(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.starts_with('/')) path.remove_prefix(1);
  for (;;) {
    const std::size_t slash = path.find('/');
    // The pieces are views into the caller's text, which must outlive them. A trailing slash
    // leaves an empty last segment, so "/a/" gives "a" and "" and does not match the pattern "/a".
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    path.remove_prefix(slash + 1);
  }
}

// "{}" has no name inside and counts as literal text.
bool isParam(std::string_view segment) { return segment.size() > 2 && segment.front() == '{' && segment.back() == '}'; }

}  // namespace

std::string Request::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (sameText(n, name)) return v;
  }
  return {};
}

bool Request::hasHeader(std::string_view name) const {
  return std::ranges::any_of(headers, [&](const auto& h) { return sameText(h.first, name); });
}

std::vector<std::string> Request::headerValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    if (sameText(n, name)) out.push_back(v);
  }
  return out;
}

std::optional<std::string> Request::queryValue(std::string_view name) const {
  for (const auto& [n, v] : query) {
    if (n == name) return v;
  }
  return std::nullopt;
}

std::vector<std::string> Request::queryValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : query) {
    if (n == name) out.push_back(v);
  }
  return out;
}

bool ParseTarget(std::string_view target, Request& req) {
  if (!target.starts_with('/')) return false;
  const std::size_t mark = target.find('?');
  const std::string_view rawPath = target.substr(0, mark);
  std::optional<std::string> path = percentDecode(rawPath, Plus::Literal);
  // Decoding can add slashes but not remove them, so a differing count means one was escaped:
  // "/a%2Fb" has one slash raw and two decoded.
  if (!path || std::ranges::count(*path, '/') != std::ranges::count(rawPath, '/')) return false;
  Fields query;
  if (mark != std::string_view::npos) {
    std::string_view rest = target.substr(mark + 1);
    while (!rest.empty()) {
      const std::size_t amp = rest.find('&');
      const std::string_view pair = rest.substr(0, amp);
      rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
      // Empty pairs, as in "a=1&&b=2", are skipped.
      if (pair.empty()) continue;
      // Only the first "=" splits: "a=b=c" gives the name "a" and the value "b=c". Without any
      // "=", the value is empty.
      const std::size_t eq = pair.find('=');
      std::optional<std::string> name = percentDecode(pair.substr(0, eq), Plus::Space);
      std::optional<std::string> value =
          percentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), Plus::Space);
      if (!name || !value) return false;
      query.emplace_back(std::move(*name), std::move(*value));
    }
  }
  // req is written only after everything has decoded, so a refused target leaves it unchanged.
  req.path = std::move(*path);
  req.query = std::move(query);
  return true;
}

Response TextAnswer(int status, std::string body) {
  return Response{.status = status, .contentType = "text/plain; charset=utf-8", .body = std::move(body)};
}

void Router::handle(std::string method, std::string_view pattern, Handler handler) {
  Route route{.method = std::move(method), .segments = {}, .paramAt = std::nullopt, .handler = std::move(handler)};
  for (std::string_view segment : segmentsOf(pattern)) {
    // Only one index is kept. With two parameter segments, the earlier one would be compared as
    // literal text.
    if (isParam(segment)) route.paramAt = route.segments.size();
    route.segments.emplace_back(segment);
  }
  routes_.push_back(std::move(route));
}

void Router::files(FileTree tree) { files_ = std::move(tree); }

void Router::guard(std::string prefix, Guard guard) { guards_.emplace_back(std::move(prefix), std::move(guard)); }

bool Router::matches(const Route& route, const std::vector<std::string_view>& path) {
  if (path.size() != route.segments.size()) return false;
  for (std::size_t i = 0; i < path.size(); ++i) {
    // When paramAt is empty the comparison with i is false, so a route without a parameter has
    // each segment compared literally.
    if (i == route.paramAt ? path[i].empty() : path[i] != route.segments[i]) return false;
  }
  return true;
}

void Router::serve(Request& req, Response& res) const {
  // Guards run in the order they were added, and the first refusal ends the request, even for a
  // path that no route or file serves. The prefix is plain text, not whole segments: "/api" also
  // covers "/apix".
  for (const auto& [prefix, guard] : guards_) {
    if (!req.path.starts_with(prefix)) continue;
    if (std::optional<Response> refusal = guard(req)) {
      res = std::move(*refusal);
      return;
    }
  }

  // Only this local view turns HEAD into GET; the handler still sees "HEAD" in req.method.
  const std::string_view method = req.method == "HEAD" ? std::string_view("GET") : std::string_view(req.method);
  const std::vector<std::string_view> path = segmentsOf(req.path);
  const Route* chosen = nullptr;
  std::vector<std::string_view> allowed;
  for (const Route& route : routes_) {
    if (!matches(route, path)) continue;
    // An exact route replaces a chosen one with a parameter, whatever the order of adding:
    // "/x/new" beats an earlier "/x/{id}". Between two of the same kind, the one added first
    // stays.
    if (route.method == method && (chosen == nullptr || (chosen->paramAt && !route.paramAt))) chosen = &route;
    // Methods of all routes matching the path are gathered, so that a wrong method can be answered
    // with 405 and a full Allow list.
    if (std::ranges::find(allowed, route.method) == allowed.end()) allowed.push_back(route.method);
  }
  if (chosen != nullptr) {
    // param gets its own copy, since `path` holds only views into req.path.
    if (chosen->paramAt) req.param = std::string(path[*chosen->paramAt]);
    chosen->handler(req, res);
    return;
  }

  // Files are tried only when no route matches the path under any method, so a route that accepts
  // just POST hides a file of the same name from GET.
  if (allowed.empty()) {
    // Tree keys have no leading slash: "/js/app.js" is looked up as "js/app.js". substr(1) counts
    // on a non-empty path, which ParseTarget ensures by requiring the slash.
    const std::string name = req.path == "/" ? "index.html" : req.path.substr(1);
    if (const auto file = files_.find(name); file != files_.end()) {
      if (method == "GET") {
        res = Response{.status = 200,
                       .contentType = std::string(file->second.contentType),
                       .body = std::string(file->second.bytes),
                       .headers = {}};
        return;
      }
      // The file exists but the method is wrong, so the request falls through to the 405 below
      // instead of the 404.
      allowed.emplace_back("GET");
    }
  }
  if (allowed.empty()) {
    res = TextAnswer(404, "404 page not found\n");
    return;
  }
  std::string allow;
  for (std::string_view m : allowed) allow += (allow.empty() ? "" : ", ") + std::string(m);
  res = TextAnswer(405, "Method Not Allowed\n");
  res.headers.emplace_back("Allow", std::move(allow));
}

}  // namespace velmarin::http
