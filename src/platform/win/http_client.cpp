// The HTTP client on WinHTTP, the transport of the Windows build. Each exchange has its own
// session, so nothing (connections, cookies, credentials) is shared between requests.
//
// WinHTTP runs in its asynchronous mode, driven step by step from the calling thread: each
// call starts one operation and the thread waits for its completion, looking at the context
// and the client's time limit while it waits. A blocking call could not be interrupted (a
// handle closed under it is not noticed until the peer answers); an operation in flight
// ends as soon as its request handle is closed, which is how a stop is carried out.

#include <windows.h>
// After windows.h, which it needs for its types.
#include <winhttp.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/http_client.h"
#include "base/http_client_detail.h"
#include "platform/win/win32.h"

namespace velmarin::base {

namespace {

using platform::win::narrow;
using platform::win::widen;
using Clock = std::chrono::steady_clock;

constexpr DWORD kChunk = 64 * 1024;
// How often a wait for an operation looks at the context and the time limit.
constexpr auto kPoll = std::chrono::milliseconds(50);

// An internet handle closed when it goes out of scope.
class Internet {
 public:
  explicit Internet(HINTERNET h = nullptr) : h_(h) {}
  Internet(const Internet&) = delete;
  Internet& operator=(const Internet&) = delete;
  ~Internet() {
    if (h_ != nullptr) WinHttpCloseHandle(h_);
  }
  [[nodiscard]] HINTERNET get() const { return h_; }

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

// The request handle of one exchange. WinHTTP reports the completion of each operation on
// threads of its own, through the status callback, into a state that WinHTTP itself frees
// with its last report on the handle (the handle's closing): a stopped exchange can
// return at once while its abandoned operation winds down, and no report ever reaches
// freed memory.
class Request {
 public:
  // Takes the handle; false from ready() when the callback could not be installed.
  explicit Request(HINTERNET h) : h_(h), state_(new State) {
    auto context = reinterpret_cast<DWORD_PTR>(state_);
    const bool set = WinHttpSetOption(h_, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context) &&
                     WinHttpSetStatusCallback(h_, &Request::onStatus,
                                              WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES,
                                              0) != WINHTTP_INVALID_STATUS_CALLBACK;
    if (!set) {
      error_ = GetLastError();
      WinHttpSetStatusCallback(h_, nullptr, 0, 0);
      delete state_;
      state_ = nullptr;
    }
  }
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  ~Request() { WinHttpCloseHandle(h_); }

  [[nodiscard]] HINTERNET get() const { return h_; }
  // The system's error when the request could not be set up.
  [[nodiscard]] std::optional<DWORD> setupError() const {
    return state_ == nullptr ? std::optional<DWORD>(error_) : std::nullopt;
  }

  // Starts an operation with `start` and waits for its completion: the completion's byte
  // count, or the failure (WinHTTP's code, or the reason `stop` gave while waiting; the
  // request is then closed, which ends the operation, and can take no other).
  template <typename Start, typename Stop>
  Result<DWORD> await(Start&& start, Stop&& stop) {
    State& st = *state_;
    {
      std::lock_guard lock(st.mu);
      st.pending = true;
      st.error = ERROR_SUCCESS;
      st.bytes = 0;
    }
    if (!start()) {
      const DWORD code = GetLastError();
      std::lock_guard lock(st.mu);
      st.pending = false;
      return fail(Error::WithPayload(errorText(code), platform::win::WinError{code}));
    }
    std::unique_lock lock(st.mu);
    while (!st.cv.wait_for(lock, kPoll, [&st] { return !st.pending; })) {
      lock.unlock();
      std::optional<Error> why = stop();
      if (why) {
        WinHttpCloseHandle(h_);
        h_ = nullptr;
        return fail(*why);
      }
      lock.lock();
    }
    if (st.error != ERROR_SUCCESS) {
      return fail(Error::WithPayload(errorText(st.error), platform::win::WinError{st.error}));
    }
    return st.bytes;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool pending = false;
    DWORD error = ERROR_SUCCESS;
    DWORD bytes = 0;
  };

  static void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
    auto* st = reinterpret_cast<State*>(context);
    if (st == nullptr) return;
    if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
      delete st;
      return;
    }
    std::lock_guard lock(st->mu);
    switch (status) {
      case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
        st->error = static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError;
        break;
      case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE:
        st->bytes = *static_cast<DWORD*>(info);
        break;
      case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
        st->bytes = length;
        break;
      case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
      case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
        break;
      default:
        return;
    }
    st->pending = false;
    st->cv.notify_all();
  }

  HINTERNET h_;
  State* state_;
  DWORD error_ = ERROR_SUCCESS;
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

// One exchange on an open request, each operation awaited under the context and the limit.
class Exchange {
 public:
  Exchange(const Context& ctx, const HttpRequest& req, std::string shown, std::chrono::milliseconds limit,
           Request& request)
      : ctx_(ctx), req_(req), shown_(std::move(shown)), limit_(limit), request_(request) {
    if (limit.count() > 0) deadline_ = Clock::now() + limit;
  }

  Result<HttpResponse> run(std::int64_t length, const std::wstring& headers) {
    // WinHTTP declares the total it is given as the Content-Length; a body beyond its 32-bit
    // total carries the header written out instead (see send).
    const DWORD total = fitsTotal(length) ? static_cast<DWORD>(length) : WINHTTP_IGNORE_REQUEST_TOTAL_LENGTH;
    VB_TRY(step([&] {
      return WinHttpSendRequest(request_.get(), headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                                static_cast<DWORD>(-1L), WINHTTP_NO_REQUEST_DATA, 0, total, 0);
    }));
    if (length > 0) VB_TRY(sendBody(length));
    VB_TRY(step([&] { return WinHttpReceiveResponse(request_.get(), nullptr); }));

    HttpResponse resp;
    DWORD status = 0;
    DWORD size = sizeof status;
    if (!WinHttpQueryHeaders(request_.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
      return fail(wrap(shown_, Error(errorText(GetLastError()))));
    }
    resp.status = static_cast<int>(status);
    resp.headers = parseHeaders(rawHeaders());
    VB_TRY(readBody(resp));
    return resp;
  }

 private:
  // The reason to stop waiting, if any: the caller's context first, then the client's limit.
  std::optional<Error> stopReason() const {
    if (auto err = ctx_.err()) return err;
    if (deadline_ && Clock::now() >= *deadline_) {
      return wrap(shown_, Error("operation timed out after " + std::to_string(limit_.count()) + " milliseconds"));
    }
    return std::nullopt;
  }

  // One operation; the transport's failures carry the request as error texts show it.
  template <typename Start>
  Result<DWORD> step(Start&& start) {
    auto done = request_.await(start, [this] { return stopReason(); });
    if (!done) {
      const Error& err = done.error();
      if (base::as<platform::win::WinError>(err) != nullptr) return fail(wrap(shown_, err));
      return fail(err);
    }
    return *done;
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
        return fail(shown_ + ": o corpo terminou em " + std::to_string(sent) + " de " + std::to_string(length) +
                    " bytes declarados");
      }
      VB_TRY_ASSIGN(DWORD written,
                    step([&] { return WinHttpWriteData(request_.get(), buf.data(), static_cast<DWORD>(n), nullptr); }));
      sent += written;
    }
    return {};
  }

  std::string rawHeaders() {
    DWORD size = 0;
    WinHttpQueryHeaders(request_.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                        WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
    if (size == 0) return {};
    std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
    if (!WinHttpQueryHeaders(request_.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(),
                             &size, WINHTTP_NO_HEADER_INDEX)) {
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
      VB_TRY_ASSIGN(DWORD got, step([&] { return WinHttpReadData(request_.get(), buf.data(), want, nullptr); }));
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

  const Context& ctx_;
  const HttpRequest& req_;
  std::string shown_;
  std::chrono::milliseconds limit_;
  std::optional<Clock::time_point> deadline_;
  Request& request_;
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
  Internet session(WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                               WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
  if (session.get() == nullptr) return fail(wrap(shown, Error(errorText(GetLastError()))));
  // WinHTTP's own per-step limits would end a long upload or a slow answer: the caller's
  // context and the client's limit are the only ones.
  WinHttpSetTimeouts(session.get(), 0, 0, 0, 0);
  Internet connection(WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
  if (connection.get() == nullptr) return fail(wrap(shown, Error(errorText(GetLastError()))));
  const std::wstring method = widen(req.method);
  HINTERNET opened = WinHttpOpenRequest(connection.get(), method.c_str(), target.c_str(), nullptr, WINHTTP_NO_REFERER,
                                        WINHTTP_DEFAULT_ACCEPT_TYPES,
                                        parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0);
  if (opened == nullptr) return fail(wrap(shown, Error(errorText(GetLastError()))));
  Request request(opened);
  if (auto err = request.setupError()) return fail(wrap(shown, Error(errorText(*err))));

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

  return Exchange(ctx, req, shown, opts_.timeout, request).run(length, widen(headers));
}

}  // namespace velmarin::base
