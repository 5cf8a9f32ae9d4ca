#include "base/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "base/http_client_detail.h"

// The HTTP client on libcurl, the transport of the POSIX build.

namespace velmarin::base {

namespace {

using detail::equalsIgnoreCase;
using detail::redactURL;

// How often a quiet transfer wakes up to look at the context.
constexpr long kPollMillis = 50;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
// A header list that frees itself.
struct HeaderList {
  curl_slist* head = nullptr;
  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList() { curl_slist_free_all(head); }
  void add(const std::string& line) {
    if (curl_slist* grown = curl_slist_append(head, line.c_str())) head = grown;
  }
};

// Everything one exchange shares with curl's callbacks.
struct Transfer {
  const Context* ctx;
  const HttpRequest* req;
  HttpResponse response;
  std::size_t received = 0;
  std::string_view memoryBody;  // remaining bytes of an in-memory body
  std::optional<Error> callbackError;

  static std::size_t onRead(char* buf, std::size_t size, std::size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::span<char> out(buf, size * n);
    if (const auto* stream = std::get_if<HttpStream>(&t->req->body)) {
      auto got = stream->read(out);
      if (!got) {
        t->callbackError = got.error();
        return CURL_READFUNC_ABORT;
      }
      return *got;
    }
    std::size_t count = std::min(out.size(), t->memoryBody.size());
    std::copy_n(t->memoryBody.data(), count, out.data());
    t->memoryBody.remove_prefix(count);
    return count;
  }

  static std::size_t onWrite(char* data, std::size_t size, std::size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::size_t total = size * n;
    std::size_t room = t->req->maxBody - t->received;
    std::size_t keep = std::min(total, room);
    std::string_view chunk(data, keep);
    if (t->req->sink) {
      if (auto ok = t->req->sink(chunk); !ok) {
        t->callbackError = ok.error();
        return 0;
      }
    } else {
      t->response.body.append(chunk);
    }
    t->received += keep;
    if (keep < total) {
      // The cap is reached: stop reading; the answer counts as complete.
      t->response.truncated = true;
      return 0;
    }
    return total;
  }

  static std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
      // A new answer begins (after an interim 1xx or a redirect): keep only the last.
      t->response.headers.clear();
    } else if (auto colon = line.find(':'); colon != line.npos) {
      t->response.headers.emplace_back(std::string(detail::trimSpace(line.substr(0, colon))),
                                       std::string(detail::trimSpace(line.substr(colon + 1))));
    }
    return size * n;
  }

  static int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(self)->ctx->done() ? 1 : 0;
  }
};

Error curlError(CURLcode code, const char* detail) {
  std::string text = detail[0] != '\0' ? detail : curl_easy_strerror(code);
  return Error(std::move(text));
}

}  // namespace

Result<HttpResponse> HttpClient::send(const Context& ctx, const HttpRequest& req) const {
  if (auto err = ctx.err()) return fail(*err);
  globalInit();

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return fail("http: não foi possível iniciar o cliente");

  Transfer t{.ctx = &ctx, .req = &req, .response = {}, .memoryBody = {}, .callbackError = std::nullopt};
  char errorText[CURL_ERROR_SIZE] = {};
  CURL* h = easy.get();

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::onWrite);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Transfer::onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  if (opts_.timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(opts_.timeout.count()));
  if (opts_.followRedirects) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  }

  // The method and the body. Any body goes through the read callback with its
  // length declared up front, so curl sends a Content-Length and never chunks.
  curl_off_t length = -1;
  if (const auto* text = std::get_if<std::string>(&req.body)) {
    t.memoryBody = *text;
    length = static_cast<curl_off_t>(text->size());
  } else if (const auto* stream = std::get_if<HttpStream>(&req.body)) {
    length = stream->length;
  }
  if (length >= 0) {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, length);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &Transfer::onRead);
    curl_easy_setopt(h, CURLOPT_READDATA, &t);
  }
  if (req.method != "GET" && !(req.method == "PUT" && length >= 0)) {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  // The caller's headers, and blanks that stop curl from adding its own.
  HeaderList list;
  bool hasAccept = false;
  if (auto bad = detail::checkHeaders(req.headers)) return fail(*bad);
  for (const auto& [name, value] : req.headers) {
    if (detail::ownedByClient(name)) continue;
    hasAccept = hasAccept || equalsIgnoreCase(name, "Accept");
    // "Name;" is curl's way of sending a header with an empty value.
    list.add(value.empty() ? name + ";" : name + ": " + value);
  }
  list.add("Expect:");
  if (!hasAccept) list.add("Accept:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.head);

  curl_multi_add_handle(multi.get(), h);
  bool finished = false;
  CURLcode code = CURLE_OK;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi.get(), &running);
    if (mc != CURLM_OK) {
      curl_multi_remove_handle(multi.get(), h);
      return fail(std::string("http: ") + curl_multi_strerror(mc));
    }
    if (running == 0) {
      int queued = 0;
      CURLMsg* msg = curl_multi_info_read(multi.get(), &queued);
      code = msg != nullptr && msg->msg == CURLMSG_DONE ? msg->data.result : CURLE_OK;
      finished = true;
      break;
    }
    curl_multi_poll(multi.get(), nullptr, 0, kPollMillis, nullptr);
    // The transfer-info callback stops a transfer under way; a connection that
    // is still being resolved or made is stopped here.
    if (ctx.done()) break;
  }
  curl_multi_remove_handle(multi.get(), h);
  if (!finished || (code == CURLE_ABORTED_BY_CALLBACK && ctx.done())) return fail(*ctx.err());

  if (t.callbackError) return fail(*t.callbackError);
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && t.response.truncated)) {
    return fail(wrap(req.method + " " + redactURL(req.url), curlError(code, errorText)));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  t.response.status = static_cast<int>(status);
  return std::move(t.response);
}

}  // namespace velmarin::base
