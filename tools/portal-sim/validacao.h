#pragma once

// The portal's input validation, answered in its 422 shape: "message" with the
// first failed rule's name (plus "(and N more errors)" when there are more) and
// "errors" mapping each failed field, as a dotted path, to its rule names.
// Strings are trimmed and an empty string counts as absent, as the portal does.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmarin::portalsim {

class Validacao {
 public:
  using Json = nlohmann::ordered_json;

  void falha(const std::string& campo, std::string regra);
  [[nodiscard]] bool ok() const { return erros_.empty(); }
  [[nodiscard]] bool falhou(const std::string& campo) const { return erros_.contains(campo); }
  [[nodiscard]] Json corpo() const;  // the 422 answer

  // Each reads obj[key], records the first failed rule under `campo`, and gives the
  // value only when it passed. Texts come back trimmed.
  std::optional<std::string> textoObrigatorio(const Json& obj, const char* key, const std::string& campo,
                                              std::size_t max = 255);
  // A member that must be present but may be null or empty ("" when so).
  std::optional<std::string> textoPresente(const Json& obj, const char* key, const std::string& campo,
                                           std::size_t max = 255);
  // An optional, nullable text.
  std::optional<std::string> textoOpcional(const Json& obj, const char* key, const std::string& campo,
                                           std::size_t max = 2000);
  std::optional<std::int64_t> inteiro(const Json& obj, const char* key, const std::string& campo, std::int64_t min,
                                      std::int64_t max);
  std::optional<bool> booleano(const Json& obj, const char* key, const std::string& campo);

 private:
  Json erros_ = Json::object();
  std::size_t total_ = 0;
};

[[nodiscard]] std::string aparar(std::string_view s);
[[nodiscard]] bool horarioValido(std::string_view s);  // HH:MM, 00:00 to 23:59
[[nodiscard]] bool uuidValido(std::string_view s);     // hyphenated form, any letter case

}  // namespace velmarin::portalsim
