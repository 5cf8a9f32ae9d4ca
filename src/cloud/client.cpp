// The portal client's one request routine and its settings.

#include "cloud/client.h"

#include <cctype>
#include <cstdlib>

namespace velmarin::cloud {

namespace {

constexpr std::chrono::seconds kPortalTimeout{30};
// Answers are read up to this size; a longer one fails to decode.
constexpr std::size_t kMaxAnswer = 1 << 20;

}  // namespace

std::string PortalURL() {
  // A variable that is set but empty counts as unset, so the build's address still applies.
  if (const char* env = std::getenv("VELMARIN_PORTAL_URL"); env != nullptr && env[0] != '\0') return env;
  return VELMARIN_PORTAL_URL_DEFAULT;
}

// Works byte by byte: "a/b" becomes "a%2Fb", "é" in UTF-8 becomes "%C3%A9", and ".." becomes
// "%2E%2E", while the dot in "a.b" stays.
std::string escapeSegment(std::string_view segment) {
  // A segment made only of dots would climb the path once the server resolves
  // it, so its dots are escaped too.
  bool dotsOnly = !segment.empty() && segment.find_first_not_of('.') == segment.npos;
  static constexpr std::string_view kKept = "-_.~$&+,;=:@";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : segment) {
    auto u = static_cast<unsigned char>(c);
    // The range test keeps bytes of multi-byte characters out whatever the locale says, and
    // isalnum needs the unsigned value because a negative one is undefined.
    bool plain = (u < 0x80 && std::isalnum(u)) || kKept.find(c) != kKept.npos;
    if (plain && !(dotsOnly && c == '.')) {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    }
  }
  return out;
}

Client New(std::string_view baseURL, std::string versaoAgente) {
  while (baseURL.ends_with('/')) baseURL.remove_suffix(1);
  base::HttpClient::Options opts;
  opts.timeout = kPortalTimeout;
  return Client(std::string(baseURL), std::move(versaoAgente), base::HttpClient(opts));
}

base::Result<> Client::do_(const base::Context& ctx, std::string_view method, std::string_view path,
                           std::string_view token, const Json* request, Json* result) const {
  base::HttpRequest req;
  req.method = std::string(method);
  // The base has no trailing "/" and the path begins with one, so they join with a single slash.
  // The path is used as given: callers escape their segments first.
  req.url = baseURL_ + std::string(path);
  req.maxBody = kMaxAnswer;
  req.headers.emplace_back("Accept", "application/json");
  if (request != nullptr) {
    try {
      // dump throws on a string that is not valid UTF-8; the request then fails before anything is
      // sent.
      req.body = request->dump();
    } catch (const Json::exception& e) {
      return base::fail(std::string("codificar pedido ao portal: ") + e.what());
    }
    req.headers.emplace_back("Content-Type", "application/json");
  }
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + std::string(token));

  VB_TRY_ASSIGN(base::HttpResponse resp, http_.send(ctx, req));
  // Refusals are handled before the answer is parsed, so `result` stays untouched and the status,
  // code and fields travel in the error's payload.
  if (resp.status >= 400) return base::fail(parseError(resp.status, resp.body).toError());
  if (result != nullptr && !resp.body.empty()) {
    *result = Json::parse(resp.body, nullptr, /*allow_exceptions=*/false);
    // With exceptions off, a parse failure shows up only as a discarded value. An answer cut at
    // the size limit gets its own reason.
    if (result->is_discarded()) {
      return base::fail(respostaInvalida(resp.truncated ? "passa de 1 MiB" : "não é um JSON válido"));
    }
  }
  return {};
}

}  // namespace velmarin::cloud
