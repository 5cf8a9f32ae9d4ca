/*
 * Checks the members of a JSON request body and gathers every failure, so that one answer can
 * report them all. Each reader returns the value, or nullopt after recording a rule name under the
 * field through falha(). Callers read all the fields first and use corpo() only when something
 * failed. The free functions trim text and check times and UUIDs without recording anything.
 */
#include "portal-sim/validacao.h"

#include <cctype>

namespace velmarin::portalsim {
namespace {

using Json = Validacao::Json;

// Treats an explicit null like a missing member, and a non-object as having no members.
const Json* membro(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// Absent, null and blank strings all count as "not given".
bool ausente(const Json* v) { return v == nullptr || (v->is_string() && aparar(v->get<std::string>()).empty()); }

// Does no bounds check: the caller guarantees that from + n fits, as horarioValido does by testing
// the size first.
bool digitos(std::string_view s, std::size_t from, std::size_t n) {
  for (std::size_t i = from; i < from + n; ++i) {
    if (std::isdigit(static_cast<unsigned char>(s[i])) == 0) return false;
  }
  return true;
}

}  // namespace

std::string aparar(std::string_view s) {
  const auto espaco = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && espaco(s.front())) s.remove_prefix(1);
  while (!s.empty() && espaco(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Needs exactly "HH:MM" with both zeros: "07:30" passes, "7:30" fails on length and "24:00" on the
// hour.
bool horarioValido(std::string_view s) {
  if (s.size() != 5 || s[2] != ':' || !digitos(s, 0, 2) || !digitos(s, 3, 2)) return false;
  const int h = (s[0] - '0') * 10 + (s[1] - '0');
  const int m = (s[3] - '0') * 10 + (s[4] - '0');
  return h <= 23 && m <= 59;
}

// Checks only the shape, hyphens at 8, 13, 18 and 23 and hex digits of either case elsewhere, not
// the version or variant digits.
bool uuidValido(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool hifen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hifen ? s[i] != '-' : std::isxdigit(static_cast<unsigned char>(s[i])) == 0) return false;
  }
  return true;
}

// The first failure of a field creates its array; `total_` counts messages, not fields.
void Validacao::falha(const std::string& campo, std::string regra) {
  erros_[campo].push_back(std::move(regra));
  ++total_;
}

// Requires at least one recorded failure, since it reads the first one unconditionally. Three
// failures starting with a missing field give "validation.required (and 2 more errors)".
Json Validacao::corpo() const {
  std::string message = erros_.begin().value().front().get<std::string>();
  if (total_ > 1) {
    const std::size_t mais = total_ - 1;
    message += " (and " + std::to_string(mais) + (mais == 1 ? " more error)" : " more errors)");
  }
  return Json{{"message", message}, {"errors", erros_}};
}

std::optional<std::string> Validacao::textoObrigatorio(const Json& obj, const char* key, const std::string& campo,
                                                       std::size_t max) {
  const Json* v = membro(obj, key);
  if (ausente(v)) {
    falha(campo, "validation.required");
    return std::nullopt;
  }
  return textoOpcional(obj, key, campo, max);
}

// The key must exist but may be null or blank, and both come back as an empty string.
std::optional<std::string> Validacao::textoPresente(const Json& obj, const char* key, const std::string& campo,
                                                    std::size_t max) {
  if (!obj.is_object() || !obj.contains(key)) {
    falha(campo, "validation.present");
    return std::nullopt;
  }
  return textoOpcional(obj, key, campo, max);
}

// An empty string means "not given" and nullopt means "refused". `max` is compared with the length
// in bytes after trimming, so accented letters count more than once.
std::optional<std::string> Validacao::textoOpcional(const Json& obj, const char* key, const std::string& campo,
                                                    std::size_t max) {
  const Json* v = membro(obj, key);
  if (v == nullptr) return std::string();
  if (!v->is_string()) {
    falha(campo, "validation.string");
    return std::nullopt;
  }
  std::string s = aparar(v->get<std::string>());
  if (s.size() > max) {
    falha(campo, "validation.max.string");
    return std::nullopt;
  }
  return s;
}

std::optional<std::int64_t> Validacao::inteiro(const Json& obj, const char* key, const std::string& campo,
                                               std::int64_t min, std::int64_t max) {
  const Json* v = membro(obj, key);
  if (ausente(v)) {
    falha(campo, "validation.required");
    return std::nullopt;
  }
  // Numbers only: a size or count sent as a string is the client's mistake.
  if (!v->is_number_integer()) {
    falha(campo, "validation.integer");
    return std::nullopt;
  }
  // An unsigned value above INT64_MAX would turn negative when converted and be reported as too
  // small. Clamping it makes 10000000000000000000 fail the maximum check instead, whenever `max`
  // is below INT64_MAX.
  const std::int64_t n =
      v->is_number_unsigned() && v->get<std::uint64_t>() > INT64_MAX ? INT64_MAX : v->get<std::int64_t>();
  if (n < min) {
    falha(campo, "validation.min.numeric");
    return std::nullopt;
  }
  if (n > max) {
    falha(campo, "validation.max.numeric");
    return std::nullopt;
  }
  return n;
}

// Accepts true, false and the integers 0 and 1. A string such as "true" is refused, and a blank
// one counts as a wrong type here, not as missing.
std::optional<bool> Validacao::booleano(const Json& obj, const char* key, const std::string& campo) {
  const Json* v = membro(obj, key);
  if (v == nullptr) {
    falha(campo, "validation.required");
    return std::nullopt;
  }
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number_integer() && (v->get<std::int64_t>() == 0 || v->get<std::int64_t>() == 1)) {
    return v->get<std::int64_t>() == 1;
  }
  falha(campo, "validation.boolean");
  return std::nullopt;
}

}  // namespace velmarin::portalsim
