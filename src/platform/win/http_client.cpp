// The HTTP client on WinHTTP, the transport of the Windows build. Each exchange has its own
// session, so nothing (connections, cookies, credentials) is shared between requests.
//
// The calls are synchronous. Cancellation and the client's time limit come from a watcher
// thread, which aborts a call in flight by closing the request handle (the documented way
// to end a blocking WinHTTP call). The handle is closed by the watcher only while a call is
// in flight; otherwise the exchange's own thread sees the stop before its next call and
// closes the handle itself, so no call is ever made on a closed handle.

#include <windows.h>
// After windows.h, which it needs for its types.
#include <winhttp.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "base/http_client.h"
#include "base/http_client_detail.h"
#include "platform/win/win32.h"

namespace velmarin::base {

namespace {

using platform::win::narrow;
using platform::win::widen;

constexpr DWORD kChunk = 64 * 1024;

// An internet handle closed when it goes out of scope.
class Internet {
 public:
  explicit Internet(HINTERNET h = nullptr) : h_(h) {}
  Internet(const Internet&) = delete;
  Internet& operator=(const Internet&) = delete;
  ~Internet() { reset(); }
  [[nodiscard]] HINTERNET get() const { return h_; }
  HINTERNET release() {
    HINTERNET h = h_;
    h_ = nullptr;
    return h;
  }
  void reset() {
    if (h_ != nullptr) WinHttpCloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HINTERNET h_;
};

// The text of a WinHTTP error code (from winhttp.dll's own messages) or of a system one.
std::string errorText(DWORD code) {
  if (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST) {
    wchar_t* buf = nullptr;
    DWORD n =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS,
                       GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::wstring text(buf != nullptr ? buf : L"", n);
    LocalFree(buf);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) text.pop_back();
    if (!text.empty()) return narrow(text);
    return "erro do WinHTTP " + std::to_string(code);
  }
  return platform::win::systemMessage(code);
}

// Ends the exchange's calls when its context is done or the client's time limit passes.
class Watcher {
 public:
  // `shown` is the request as error texts show it.
  Watcher(const Context& ctx, std::chrono::milliseconds limit, HINTERNET request, std::string shown)
      : stop_(ctx.withCancel()),
        request_(request),
        shown_(std::move(shown)),
        thread_([this, ctx, limit] { watch(ctx, limit); }) {}
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;
  ~Watcher() {
    {
      std::lock_guard lock(mu_);
      finished_ = true;
    }
    stop_.cancel();
    thread_.join();
  }

  // Runs one WinHTTP call on the request handle; false without calling when the exchange
  // was already stopped.
  template <typename Call>
  bool run(Call&& call, BOOL& ok) {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return false;
      inCall_ = true;
    }
    ok = call();
    std::lock_guard lock(mu_);
    inCall_ = false;
    return !stopped_;
  }

  // Why the exchange was stopped, if it was: the context's error or the time limit's.
  [[nodiscard]] std::optional<Error> reason() const {
    std::lock_guard lock(mu_);
    return reason_;
  }

  // True when the watcher closed the request handle itself.
  [[nodiscard]] bool closedHandle() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  void watch(const Context& ctx, std::chrono::milliseconds limit) {
    const bool done = limit.count() > 0 ? stop_.wait_for(limit) : stop_.wait_for(std::chrono::hours(24 * 365));
    std::lock_guard lock(mu_);
    if (finished_) return;
    if (done) {
      auto err = ctx.err();
      if (!err) return;
      reason_ = *err;
    } else {
      reason_ = wrap(shown_, Error("operation timed out after " + std::to_string(limit.count()) + " milliseconds"));
    }
    stopped_ = true;
    if (inCall_) {
      closed_ = true;
      WinHttpCloseHandle(request_);
    }
  }

  Context stop_;
  HINTERNET request_;
  std::string shown_;
  mutable std::mutex mu_;
  bool inCall_ = false;
  bool stopped_ = false;
  bool closed_ = false;
  bool finished_ = false;
  std::optional<Error> reason_;
  std::thread thread_;
};

// The final answer's headers from WinHTTP's raw block: the status line, then one
// "Name: value" per line.
HttpHeaders parseHeaders(std::string_view raw) {
  HttpHeaders out;
  bool first = true;
  while (!raw.empty()) {
    std::size_t end = raw.find("\r\n");
    std::string_view line = raw.substr(0, end);
    raw.remove_prefix(end == raw.npos ? raw.size() : end + 2);
    if (first) {
      first = false;
      continue;
    }
    if (auto colon = line.find(':'); colon != line.npos) {
      out.emplace_back(std::string(detail::trimSpace(line.substr(0, colon))),
                       std::string(detail::trimSpace(line.substr(colon + 1))));
    }
  }
  return out;
}

// Whether WinHTTP's 32-bit request total can carry the body's length.
bool fitsTotal(std::int64_t length) { return length >= 0 && length <= 0xFFFFFFFFLL; }

// One exchange on an open request handle, every call through the watcher.
class Exchange {
 public:
  Exchange(const HttpRequest& req, HINTERNET request, Watcher& watcher)
      : req_(req), request_(request), watcher_(watcher) {}

  Result<HttpResponse> run(std::int64_t length, const std::wstring& headers) {
    // WinHTTP declares the total it is given as the Content-Length; a body beyond its 32-bit
    // total carries the header written out instead (see send).
    const DWORD total = fitsTotal(length) ? static_cast<DWORD>(length) : WINHTTP_IGNORE_REQUEST_TOTAL_LENGTH;
    VB_TRY(call([&] {
      return WinHttpSendRequest(request_, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                                static_cast<DWORD>(-1L), WINHTTP_NO_REQUEST_DATA, 0, total, 0);
    }));
    if (length > 0) VB_TRY(sendBody(length));
    VB_TRY(call([&] { return WinHttpReceiveResponse(request_, nullptr); }));

    HttpResponse resp;
    DWORD status = 0;
    DWORD size = sizeof status;
    if (!WinHttpQueryHeaders(request_, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
      return fail(transportError(GetLastError()));
    }
    resp.status = static_cast<int>(status);
    resp.headers = parseHeaders(rawHeaders());
    VB_TRY(readBody(resp));
    return resp;
  }

 private:
  // One call through the watcher; a failure is the stop's reason when the exchange was
  // stopped, else WinHTTP's error.
  template <typename Call>
  Result<> call(Call&& c) {
    BOOL ok = FALSE;
    const bool running = watcher_.run(c, ok);
    const DWORD code = ok ? ERROR_SUCCESS : GetLastError();
    if (!running) return fail(*watcher_.reason());
    if (!ok) return fail(transportError(code));
    return {};
  }

  Result<> sendBody(std::int64_t length) {
    std::string buf(kChunk, '\0');
    std::string_view memory;
    const auto* stream = std::get_if<HttpStream>(&req_.body);
    if (const auto* text = std::get_if<std::string>(&req_.body)) memory = *text;
    std::int64_t sent = 0;
    while (sent < length) {
      std::size_t n = 0;
      const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(kChunk, length - sent));
      if (stream != nullptr) {
        VB_TRY_ASSIGN(n, stream->read(std::span<char>(buf.data(), want)));
      } else {
        n = std::min(want, memory.size());
        std::copy_n(memory.data(), n, buf.data());
        memory.remove_prefix(n);
      }
      if (n == 0) {
        return fail("http: o corpo terminou em " + std::to_string(sent) + " de " + std::to_string(length) +
                    " bytes declarados");
      }
      DWORD written = 0;
      VB_TRY(call([&] { return WinHttpWriteData(request_, buf.data(), static_cast<DWORD>(n), &written); }));
      sent += written;
    }
    return {};
  }

  std::string rawHeaders() {
    DWORD size = 0;
    WinHttpQueryHeaders(request_, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                        WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
    if (size == 0) return {};
    std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
    if (!WinHttpQueryHeaders(request_, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(), &size,
                             WINHTTP_NO_HEADER_INDEX)) {
      return {};
    }
    raw.resize(size / sizeof(wchar_t));
    return narrow(raw);
  }

  // Reads the answer up to the request's cap; one byte beyond it tells whether the answer
  // was cut.
  Result<> readBody(HttpResponse& resp) {
    std::string buf(kChunk, '\0');
    std::size_t received = 0;
    for (;;) {
      const std::size_t room = req_.maxBody - received;
      const DWORD want = static_cast<DWORD>(std::min<std::size_t>(kChunk, room == 0 ? 1 : room));
      DWORD got = 0;
      VB_TRY(call([&] { return WinHttpReadData(request_, buf.data(), want, &got); }));
      if (got == 0) return {};
      if (room == 0) {
        resp.truncated = true;
        return {};
      }
      std::string_view chunk(buf.data(), got);
      if (req_.sink) {
        VB_TRY(req_.sink(chunk));
      } else {
        resp.body.append(chunk);
      }
      received += got;
    }
  }

  Error transportError(DWORD code) const {
    return wrap(req_.method + " " + detail::redactURL(req_.url), Error(errorText(code)));
  }

  const HttpRequest& req_;
  HINTERNET request_;
  Watcher& watcher_;
};

// A URL for WinHTTP: no byte that could change the request line.
bool plainURL(std::string_view url) {
  return std::ranges::none_of(url, [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; });
}

}  // namespace

Result<HttpResponse> HttpClient::send(const Context& ctx, const HttpRequest& req) const {
  if (auto err = ctx.err()) return fail(*err);
  const std::string shown = req.method + " " + detail::redactURL(req.url);
  if (!plainURL(req.url)) return fail(shown + ": endereço inválido");
  if (auto bad = detail::checkHeaders(req.headers)) return fail(*bad);

  const std::wstring url = widen(req.url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength =
      static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts)) {
    return fail(shown + ": endereço inválido");
  }
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) {
    return fail(shown + ": só http e https são aceitos");
  }
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring target(parts.lpszUrlPath, parts.dwUrlPathLength);
  target.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (target.empty()) target = L"/";

  // No user agent of our own: WinHTTP then sends none.
  Internet session(
      WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (session.get() == nullptr) return fail(wrap(shown, Error(errorText(GetLastError()))));
  // WinHTTP's own per-step limits would end a long upload or a slow answer: the caller's
  // context and the client's limit are the only ones.
  WinHttpSetTimeouts(session.get(), 0, 0, 0, 0);
  Internet connection(WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
  if (connection.get() == nullptr) return fail(wrap(shown, Error(errorText(GetLastError()))));
  const std::wstring method = widen(req.method);
  Internet request(WinHttpOpenRequest(connection.get(), method.c_str(), target.c_str(), nullptr, WINHTTP_NO_REFERER,
                                      WINHTTP_DEFAULT_ACCEPT_TYPES,
                                      parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0));
  if (request.get() == nullptr) return fail(wrap(shown, Error(errorText(GetLastError()))));

  DWORD features = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_AUTHENTICATION;
  if (!opts_.followRedirects) features |= WINHTTP_DISABLE_REDIRECTS;
  WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);
  DWORD maxRedirects = 10;
  WinHttpSetOption(request.get(), WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &maxRedirects, sizeof maxRedirects);

  // The body's length, declared up front: never chunked.
  std::int64_t length = -1;
  if (const auto* text = std::get_if<std::string>(&req.body)) {
    length = static_cast<std::int64_t>(text->size());
  } else if (const auto* stream = std::get_if<HttpStream>(&req.body)) {
    length = stream->length;
  }
  std::string headers;
  for (const auto& [name, value] : req.headers) {
    if (detail::ownedByClient(name)) continue;
    headers += name + ": " + value + "\r\n";
  }
  if (length >= 0 && !fitsTotal(length)) headers += "Content-Length: " + std::to_string(length) + "\r\n";

  Result<HttpResponse> result;
  bool watcherClosed = false;
  {
    Watcher watcher(ctx, opts_.timeout, request.get(), shown);
    result = Exchange(req, request.get(), watcher).run(length, widen(headers));
    watcherClosed = watcher.closedHandle();
  }
  if (watcherClosed) request.release();
  return result;
}

}  // namespace velmarin::base
