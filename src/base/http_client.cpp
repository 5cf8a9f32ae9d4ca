/*
 * Holds the client code that needs no transport: comparing and trimming header text, checking
 * headers before sending, shortening addresses for error texts and looking up response headers.
 */
#include "base/http_client.h"

#include <algorithm>
#include <cctype>

#include "base/http_client_detail.h"

namespace velmarin::base {

namespace detail {

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    // std::tolower is undefined for negative values other than EOF, so a signed char must go
    // through unsigned char.
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool ownedByClient(std::string_view name) {
  for (std::string_view owned : {"Content-Length", "Transfer-Encoding", "Expect"}) {
    if (equalsIgnoreCase(name, owned)) return true;
  }
  return false;
}

namespace {

// The explicit length 3 keeps the NUL in the search set; a plain literal would end before it.
bool lineSafe(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) == s.npos; }

}  // namespace

std::optional<Error> checkHeaders(const HttpHeaders& headers) {
  for (const auto& [name, value] : headers) {
    if (!lineSafe(name) || !lineSafe(value) || name.empty() || name.find(':') != name.npos) {
      // A name that itself holds CR, LF or NUL is shown as "?", which keeps the error text on one
      // line.
      return Error("http: cabeçalho inválido: " + (lineSafe(name) ? name : std::string("?")));
    }
  }
  return std::nullopt;
}

std::string redactURL(std::string_view url) { return std::string(url.substr(0, url.find_first_of("?#"))); }

}  // namespace detail

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (detail::equalsIgnoreCase(k, name)) return v;
  }
  return std::nullopt;
}

}  // namespace velmarin::base
