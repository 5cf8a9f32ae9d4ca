#include "job/detalhe.h"

#include <algorithm>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "platform/letter_case.h"

namespace velmarin::job {

namespace {

using nlohmann::json;

// Every decoding failure reads the same to the user; the cause keeps the detail.
base::Error invalida(std::string motivo) {
  return base::wrapAs(std::string(kConfigInvalida), base::Error(std::move(motivo)));
}

// Reads obj[chave] into `out` when present and not null; a value of another
// JSON type is the failure text.
std::optional<std::string> lerTexto(const json& obj, const char* chave, std::string& out) {
  auto it = obj.find(chave);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) return std::string("\"") + chave + "\" não é texto";
  out = it->get<std::string>();
  return std::nullopt;
}

std::optional<std::string> lerInteiro(const json& obj, const char* chave, int& out) {
  auto it = obj.find(chave);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  const std::string erro = std::string("\"") + chave + "\" não é um número inteiro";
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return erro;
    out = static_cast<int>(v);
    return std::nullopt;
  }
  if (!it->is_number_integer()) return erro;
  const auto v = it->get<std::int64_t>();
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return erro;
  out = static_cast<int>(v);
  return std::nullopt;
}

bool deControle(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  return c < 0x20 || c == 0x7F;
}

// "U+001B" for a control character.
std::string codigoUnicode(unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  return std::string("U+00") + kHex[c >> 4] + kHex[c & 0xF];
}

// The path as the user can read it: control characters written as \uXXXX.
std::string legivel(std::string_view caminho) {
  std::string out;
  for (const char ch : caminho) {
    if (deControle(ch)) {
      out += "\\u" + codigoUnicode(static_cast<unsigned char>(ch)).substr(2);
    } else {
      out += ch;
    }
  }
  return out;
}

std::string caractereDeControle(char c) {
  return "um caractere de controle (" + codigoUnicode(static_cast<unsigned char>(c)) + ")";
}

// The reason a text that goes to a tool as it is cannot be taken, or nothing.
std::optional<std::string> valorInvalido(const char* chave, const std::string& valor) {
  const std::string_view usado = semEspacos(valor);
  const auto c = std::ranges::find_if(usado, deControle);
  if (c == usado.end()) return std::nullopt;
  return std::string("o valor de \"") + chave + "\" contém " + caractereDeControle(*c);
}

// The reason a path cannot be taken, or nothing.
std::optional<std::string> caminhoInvalido(const std::string& caminho, Sistema sistema = kSistemaLocal) {
  if (auto e = validarCaminho(caminho, sistema)) return e->text();
  return std::nullopt;
}

std::optional<std::string> lerItens(const json& obj, std::vector<zipItem>& out) {
  auto it = obj.find("itens");
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_array()) return std::string("\"itens\" não é uma lista");
  for (const json& elem : *it) {
    zipItem item;
    if (!elem.is_null()) {
      if (!elem.is_object()) return std::string("um item de \"itens\" não é um objeto");
      if (auto e = lerTexto(elem, "tipo", item.tipo)) return e;
      if (auto e = lerTexto(elem, "caminho", item.caminho)) return e;
    }
    out.push_back(std::move(item));
  }
  return std::nullopt;
}

}  // namespace

base::Result<detalhe> lerDetalhe(std::string_view texto) {
  const json obj = json::parse(texto, nullptr, /*allow_exceptions=*/false);
  if (obj.is_discarded()) return base::fail(invalida("JSON malformado"));
  if (!obj.is_object()) return base::fail(invalida("não é um objeto JSON"));

  detalhe d;
  for (auto erro : {lerTexto(obj, "servidor", d.servidor), lerInteiro(obj, "porta", d.porta),
                    lerTexto(obj, "caminho_banco", d.caminho_banco), lerTexto(obj, "banco", d.banco),
                    lerTexto(obj, "usuario", d.usuario), lerTexto(obj, "gbak", d.gbak),
                    lerTexto(obj, "pg_dump", d.pg_dump), lerItens(obj, d.itens)}) {
    if (erro) return base::fail(invalida(std::move(*erro)));
  }
  // Values that decoded but would reach a path or a command line as something else;
  // their reason is shown, since the user must find and fix the value.
  // The database file is named as its server sees it, perhaps under other rules than
  // this machine's: only control characters are wrong there whatever the system.
  std::vector<std::optional<std::string>> erros{valorInvalido("servidor", d.servidor),
                                                caminhoInvalido(d.caminho_banco, Sistema::Posix),
                                                valorInvalido("banco", d.banco),
                                                valorInvalido("usuario", d.usuario),
                                                caminhoInvalido(d.gbak),
                                                caminhoInvalido(d.pg_dump)};
  for (const zipItem& item : d.itens) erros.push_back(caminhoInvalido(item.caminho));
  for (auto& erro : erros) {
    if (erro) return base::fail(base::wrap(kConfigInvalida, base::Error(std::move(*erro))));
  }
  return d;
}

std::optional<base::Error> validarCaminho(std::string_view caminho, Sistema sistema) {
  caminho = semEspacos(caminho);
  const auto falha = [&](const std::string& motivo) {
    return base::Error("o caminho \"" + legivel(caminho) + "\" contém " + motivo);
  };
  const auto letra = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  for (std::size_t i = 0; i < caminho.size(); ++i) {
    const char c = caminho[i];
    if (deControle(c)) return falha(caractereDeControle(c));
    if (sistema != Sistema::Windows) continue;
    if (std::string_view(R"(<>"|?*)").find(c) != std::string_view::npos) {
      return falha(std::string("\"") + c + "\", que o Windows não aceita em nomes de arquivo");
    }
    if (c == ':' && !(i == 1 && letra(caminho[0]))) return falha("\":\" fora da letra da unidade");
  }
  return std::nullopt;
}

std::string_view semEspacos(std::string_view texto) { return base::trim(texto); }

namespace {

// Length of the UTF-8 sequence starting at s[i] and its code point, or 0 when
// the bytes there are not a valid sequence.
std::size_t decodificar(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  std::size_t n = 0;
  char32_t minimo = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1F, minimo = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0F, minimo = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07, minimo = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  if (cp < minimo || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

void codificar(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::string minusculas(std::string_view texto) {
  std::string out;
  out.reserve(texto.size());
  for (std::size_t i = 0; i < texto.size();) {
    const unsigned char c = static_cast<unsigned char>(texto[i]);
    if (c < 0x80) {
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t n = decodificar(texto, i, cp);
    if (n == 0) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    codificar(platform::lowerCase(cp), out);
    i += n;
  }
  return out;
}

std::string or_(const std::string& texto, const std::string& padrao) {
  return semEspacos(texto).empty() ? padrao : texto;
}

int orInt(int n, int padrao) { return n > 0 ? n : padrao; }

}  // namespace velmarin::job
