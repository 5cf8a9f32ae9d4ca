#pragma once

// Reading the page's JSON bodies strictly: a body must be one JSON object; a member that
// is absent or null keeps its zero value, and a member of another JSON type makes the
// whole body unreadable, so a routine is never saved from a half-understood request.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmarin::panel {

using Json = nlohmann::ordered_json;

// The body as a JSON object; nothing when it is not JSON or not an object.
[[nodiscard]] std::optional<Json> lerObjeto(std::string_view body);

// Each reads obj[key] into `out`; false when the member holds another JSON type.
[[nodiscard]] bool lerTexto(const Json& obj, const char* key, std::string& out);
[[nodiscard]] bool lerInteiro(const Json& obj, const char* key, std::int64_t& out);
[[nodiscard]] bool lerBooleano(const Json& obj, const char* key, bool& out);

}  // namespace velmarin::panel
