/*
 * Turns a JSON value into an answer body by serialising it compactly and then escaping three
 * characters in the finished text. Both public overloads share the same templates, so sorted and
 * insertion-ordered objects are encoded alike.
 */
#include "http/json.h"

namespace velmarin::http {
namespace {

template <class Json>
std::string encode(const Json& value) {
  // With the default strict handler, dump would throw on invalid UTF-8. The `false` leaves valid
  // non-ASCII text unescaped.
  const std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  // Outside strings JSON has none of these characters, so every one found is inside a string.
  std::string out;
  // The extra byte is for the final line feed; escapes may still make the string grow.
  out.reserve(text.size() + 1);
  for (char c : text) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  out += '\n';
  return out;
}

template <class Json>
void write(Response& res, int status, const Json& value) {
  res.status = status;
  res.contentType = kJSONContentType;
  res.body = encode(value);
}

}  // namespace

std::string EncodeJSON(const nlohmann::json& value) { return encode(value); }
std::string EncodeJSON(const nlohmann::ordered_json& value) { return encode(value); }

void WriteJSON(Response& res, int status, const nlohmann::json& value) { write(res, status, value); }
void WriteJSON(Response& res, int status, const nlohmann::ordered_json& value) { write(res, status, value); }

}  // namespace velmarin::http
