#pragma once

// JSON answers as the loopback APIs write them: the value as one document followed by a
// line feed, "<", ">" and "&" inside strings written as \u003c, \u003e and \u0026 (the
// text stays safe inside an HTML page), and any invalid UTF-8 (tool output read in
// another code page reaches answers through run logs) replaced by U+FFFD instead of
// failing the answer.

#include <nlohmann/json.hpp>
#include <string>

#include "http/router.h"

namespace velmarin::http {

inline constexpr const char* kJSONContentType = "application/json; charset=utf-8";

[[nodiscard]] std::string EncodeJSON(const nlohmann::json& value);
[[nodiscard]] std::string EncodeJSON(const nlohmann::ordered_json& value);

// Sets the status, the JSON content type and the encoded value as the body.
void WriteJSON(Response& res, int status, const nlohmann::json& value);
void WriteJSON(Response& res, int status, const nlohmann::ordered_json& value);

}  // namespace velmarin::http
