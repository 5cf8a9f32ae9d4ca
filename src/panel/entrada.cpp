/*
 * Parses a request body and reads its members by type, telling an absent member from a wrong one.
 * The readers write to the output only on success with a value present, so callers must initialise
 * it.
 */
#include "panel/entrada.h"

#include <limits>

namespace velmarin::panel {
namespace {

// The member, or nothing when it is absent or null.
const Json* membro(const Json& obj, const char* key) {
  const auto it = obj.find(key);
  return it == obj.end() || it->is_null() ? nullptr : &*it;
}

}  // namespace

std::optional<Json> lerObjeto(std::string_view body) {
  // The false argument turns a syntax error into a discarded value instead of an exception.
  Json value = Json::parse(body, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

bool lerTexto(const Json& obj, const char* key, std::string& out) {
  const Json* v = membro(obj, key);
  if (v == nullptr) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

bool lerInteiro(const Json& obj, const char* key, std::int64_t& out) {
  const Json* v = membro(obj, key);
  if (v == nullptr) return true;
  if (v->is_number_unsigned()) {
    // Checked before the conversion, which would wrap: 9223372036854775808 would come out
    // negative. A number such as 1.0 is refused below, being a float.
    if (v->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
  } else if (!v->is_number_integer()) {
    return false;
  }
  out = v->get<std::int64_t>();
  return true;
}

bool lerBooleano(const Json& obj, const char* key, bool& out) {
  const Json* v = membro(obj, key);
  if (v == nullptr) return true;
  if (!v->is_boolean()) return false;
  out = v->get<bool>();
  return true;
}

}  // namespace velmarin::panel
