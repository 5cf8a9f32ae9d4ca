// The portal's refusals and the translation of its validation failures into
// sentences for the panel.

#include <algorithm>
#include <array>
#include <utility>

#include "base/text.h"
#include "cloud/client.h"

namespace velmarin::cloud {

namespace {

// Reads a JSON string member that may also be absent or null.
bool optionalString(const Json& obj, const char* key, std::string& out) {
  // False means only that the member is present with another type. When it is absent or null,
  // `out` keeps what it had, here the empty default.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// The error envelope, read only when the whole body has the expected shape.
struct Envelope {
  std::string codigo;
  std::string mensagem;
  std::string message;
  std::map<std::string, std::vector<std::string>> errors;
};

std::optional<Envelope> decodeEnvelope(std::string_view body) {
  // No value means the body has another shape, and parseError then falls back to its raw text.
  Json doc = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::nullopt;
  Envelope env;
  if (doc.is_null()) return env;
  if (!doc.is_object()) return std::nullopt;
  // Two layouts are read, and one body may carry both: "erro" with "codigo" and "mensagem" inside,
  // and "message" beside "errors", which maps a field to its list of rules.
  if (auto erro = doc.find("erro"); erro != doc.end() && !erro->is_null()) {
    if (!erro->is_object() || !optionalString(*erro, "codigo", env.codigo) ||
        !optionalString(*erro, "mensagem", env.mensagem)) {
      return std::nullopt;
    }
  }
  if (!optionalString(doc, "message", env.message)) return std::nullopt;
  if (auto errors = doc.find("errors"); errors != doc.end() && !errors->is_null()) {
    if (!errors->is_object()) return std::nullopt;
    for (const auto& [key, rules] : errors->items()) {
      // The field is entered before its rules are looked at, so one whose rules are null still
      // appears, with an empty list.
      auto& list = env.errors[key];
      if (rules.is_null()) continue;
      if (!rules.is_array()) return std::nullopt;
      for (const auto& rule : rules) {
        if (!rule.is_string()) return std::nullopt;
        list.push_back(rule.get<std::string>());
      }
    }
  }
  return env;
}

}  // namespace

std::string cortarTexto(std::string_view texto) {
  std::size_t caracteres = 0;
  for (std::size_t i = 0; i < texto.size(); ++i) {
    if ((static_cast<unsigned char>(texto[i]) & 0xC0) == 0x80) continue;  // inside a character
    // The test runs at the first byte of the next character, so a text of exactly 300 characters
    // comes back whole, and a longer one is cut on a character boundary. The "…" comes on top of
    // the 300.
    if (caracteres == kMaxTextoPortal) return std::string(texto.substr(0, i)) + "…";
    ++caracteres;
  }
  return std::string(texto);
}

base::Error respostaInvalida(std::string_view motivo) {
  return base::Error("resposta inválida do portal: " + std::string(motivo));
}

std::string Error::text() const {
  if (!Mensagem.empty()) return Mensagem;
  if (!Codigo.empty()) return Codigo;
  return "API respondeu HTTP " + std::to_string(StatusCode);
}

base::Error Error::toError() const { return base::Error::WithPayload(text(), *this); }

Error parseError(int status, std::string_view body) {
  Error e;
  e.StatusCode = status;
  // The envelope is taken whole or not at all: a single member of the wrong type also discards a
  // readable code or message beside it.
  if (auto env = decodeEnvelope(body)) {
    e.Codigo = std::move(env->codigo);
    // The message inside "erro" wins; the top-level "message" serves only when that one is empty.
    e.Mensagem = env->mensagem.empty() ? std::move(env->message) : std::move(env->mensagem);
    e.Fields = std::move(env->errors);
  }
  // A plain-text or HTML body becomes the message itself. An empty body leaves it empty, and
  // text() then falls back to the code or the status.
  if (e.Mensagem.empty()) e.Mensagem = std::string(base::trim(body));
  // The cut comes last so that it also bounds the sentences joined from many failed fields.
  e.Mensagem = cortarTexto(traduzirValidacao(e.Mensagem, e.Fields));
  return e;
}

// Sentences follow the map's key order, then each field's rule order, joined by spaces. With the
// message "validation.required" and "rotinas.0.horario" failing "validation.required", the result
// is "O campo horário é obrigatório."
std::string traduzirValidacao(const std::string& mensagem,
                              const std::map<std::string, std::vector<std::string>>& fields) {
  std::string frases;
  for (const auto& [key, rules] : fields) {
    for (const auto& rule : rules) {
      std::string frase = fraseValidacao(key, rule);
      if (frase.empty()) continue;
      if (!frases.empty()) frases += ' ';
      frases += frase;
    }
  }
  bool generic = mensagem.starts_with("validation.");
  // The sentences replace only an empty message or a bare rule key; a message already written for
  // people is kept even when fields failed.
  if (!frases.empty() && (mensagem.empty() || generic)) return frases;
  if (generic) return "Preencha os campos obrigatórios.";
  return mensagem;
}

std::string fraseValidacao(std::string_view key, std::string_view rule) {
  std::string label = rotuloCampo(key);
  // This test must precede the prefix test below, since "validation.required" matches both and
  // would otherwise be reported as merely invalid.
  if (rule == "validation.required" || rule.ends_with(".required")) return "O campo " + label + " é obrigatório.";
  if (rule.starts_with("validation.")) return "O campo " + label + " é inválido.";
  return "";
}

std::string rotuloCampo(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kRotulos{{
      {"nome", "nome"},
      {"tipo", "tipo"},
      {"chave", "chave da rotina"},
      {"horario", "horário"},
      {"hostname", "hostname"},
      {"rotina_id", "rotina"},
      {"pasta_destino", "pasta do backup"},
      {"retencao_dias", "retenção"},
      {"tamanho_bytes", "tamanho"},
      {"quantidade_arquivos", "quantidade de arquivos"},
  }};
  // Nested keys keep only their last part: "rotinas.0.retencao_dias" is looked up as
  // "retencao_dias" and gives "retenção".
  if (auto dot = key.rfind('.'); dot != key.npos) key.remove_prefix(dot + 1);
  for (const auto& [name, label] : kRotulos) {
    if (name == key) return std::string(label);
  }
  // A key outside the table is still shown, with spaces for underscores: "versao_agente" gives
  // "versao agente".
  std::string label(key);
  std::ranges::replace(label, '_', ' ');
  return label;
}

}  // namespace velmarin::cloud
