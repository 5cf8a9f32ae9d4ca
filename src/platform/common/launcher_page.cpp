/*
 * Builds a one-line HTML page whose zero-delay refresh sends the browser on to the given address.
 */
#include "platform/common/launcher_page.h"

namespace velmarin::platform::detail {

namespace {

// Escaping the double quote keeps the text inside the attribute. Each input character is looked at
// once, so the & of an added escape is not escaped again.
std::string htmlAttribute(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

std::string launcherPage(std::string_view url) {
  return "<!doctype html><meta charset=\"utf-8\"><meta name=\"referrer\" content=\"no-referrer\">"
         "<meta http-equiv=\"refresh\" content=\"0;url=" +
         htmlAttribute(url) + "\">\n";
}

}  // namespace velmarin::platform::detail
