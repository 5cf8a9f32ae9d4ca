// Translation of the portal's refusals into the sentences the panel shows.

#include <gtest/gtest.h>

#include "cloud/client.h"

namespace velmarin::cloud {
namespace {

// The label is looked up by what follows the last dot, so rotinas.0.horario is found as horario. A
// name without a label has its underscores turned into blanks: a.b.data_inicio becomes "data
// inicio". A key ending in a dot leaves nothing to look up and gives an empty label.
TEST(RotuloCampo, KnownNamesAfterTheLastDotAndUnknownNamesWithBlanks) {
  struct Case {
    std::string key, label;
  } cases[] = {
      {"nome", "nome"},
      {"chave", "chave da rotina"},
      {"rotinas.0.horario", "horário"},
      {"rotina_id", "rotina"},
      {"pasta_destino", "pasta do backup"},
      {"retencao_dias", "retenção"},
      {"tamanho_bytes", "tamanho"},
      {"rotinas.3.quantidade_arquivos", "quantidade de arquivos"},
      {"campo_sem_rotulo_proprio", "campo sem rotulo proprio"},
      {"a.b.data_inicio", "data inicio"},
      {"Nome", "Nome"},  // the lookup is case-sensitive
      {"sem.", ""},
  };
  // The key is streamed so that a failure names its row, since all rows share this one line.
  for (const auto& c : cases) EXPECT_EQ(rotuloCampo(c.key), c.label) << c.key;
}

// Two patterns count: ".required" gives the sentence for a missing value whatever stands before
// it, and the prefix "validation." gives the one for an invalid value. validation.required fits
// both, so the first must be tried first. Anything else gives an empty text, which callers take as
// no sentence.
TEST(FraseValidacao, RequiredInvalidOrNothing) {
  struct Case {
    std::string key, rule, frase;
  } cases[] = {
      {"nome", "validation.required", "O campo nome é obrigatório."},
      {"rotinas.0.horario", "custom.required", "O campo horário é obrigatório."},
      {"horario", "validation.date_format", "O campo horário é inválido."},
      {"horario", "required", ""},  // no "." before "required"
      {"horario", "formato errado", ""},
      {"horario", "Validation.max", ""},  // case-sensitive
  };
  for (const auto& c : cases) EXPECT_EQ(fraseValidacao(c.key, c.rule), c.frase) << c.key << " " << c.rule;
}

// A message counts as generic when it is a rule name such as validation.failed. It is then
// replaced by the field sentences, or by a fixed sentence when no rule yields one. An empty
// message gets the field sentences too, but stays empty without them, so that a later fallback can
// still apply. Several rules of one field give their sentences in list order.
TEST(TraduzirValidacao, SentencesReplaceOnlyEmptyOrGenericMessages) {
  using Fields = std::map<std::string, std::vector<std::string>>;
  struct Case {
    std::string name, mensagem;
    Fields fields;
    std::string want;
  } cases[] = {
      {"generic message with a sentence",
       "validation.required",
       {{"rotinas.0.horario", {"validation.required"}}},
       "O campo horário é obrigatório."},
      {"empty message with sentences",
       "",
       {{"nome", {"validation.required", "validation.max"}}},
       "O campo nome é obrigatório. O campo nome é inválido."},
      {"generic message without any usable rule",
       "validation.failed",
       {{"nome", {"unique"}}},
       "Preencha os campos obrigatórios."},
      {"generic message without fields", "validation.required", {}, "Preencha os campos obrigatórios."},
      {"plain words win", "Rotina já existe.", {{"nome", {"validation.required"}}}, "Rotina já existe."},
      {"empty message without sentences", "", {{"nome", {"unique"}}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(traduzirValidacao(c.mensagem, c.fields), c.want) << c.name;
}

// Either order of the two fields is accepted, so the test does not tie the function to the order
// in which it walks the map. What is fixed is the single blank between the sentences and nothing
// at the ends.
TEST(TraduzirValidacao, TwoFailedKeysGiveTwoSentencesJoinedByOneBlank) {
  std::string got =
      traduzirValidacao("validation.required", {{"nome", {"validation.required"}}, {"horario", {"validation.regex"}}});
  std::string a = "O campo nome é obrigatório.";
  std::string b = "O campo horário é inválido.";
  EXPECT_TRUE(got == a + " " + b || got == b + " " + a) << got;
}

// Shows the fallbacks in order: erro.mensagem, then message, then the trimmed raw body, then the
// status. A code without a message fills Codigo but still shows the body. A codigo of the wrong
// type drops the whole envelope, so even its usable message "m" is ignored and the raw body
// appears instead.
TEST(ParseError, EnvelopesAndRawBodies) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string codigo, text;
  } cases[] = {
      {"empty body", 404, "", "", "API respondeu HTTP 404"},
      {"blank body", 500, " \n\t", "", "API respondeu HTTP 500"},
      {"erro with code and message", 401, R"({"erro":{"codigo":"token_invalido","mensagem":"Token inválido."}})",
       "token_invalido", "Token inválido."},
      {"message when erro.mensagem is empty", 403, R"({"erro":{"codigo":"x","mensagem":""},"message":"Desativada"})",
       "x", "Desativada"},
      {"code without message keeps the whole body", 409, "  {\"erro\":{\"codigo\":\"conflito\"}}\n", "conflito",
       "{\"erro\":{\"codigo\":\"conflito\"}}"},
      {"html page from a proxy", 502, "<html><body>Bad Gateway</body></html>\r\n", "",
       "<html><body>Bad Gateway</body></html>"},
      {"wrong member type discards the whole envelope", 400, R"({"erro":{"codigo":7},"message":"m"})", "",
       R"({"erro":{"codigo":7},"message":"m"})"},
      {"json null", 400, "null", "", "null"},
      {"validation", 422, R"({"message":"validation.required","errors":{"rotinas.0.horario":["validation.required"]}})",
       "", "O campo horário é obrigatório."},
  };
  for (const auto& c : cases) {
    // parseError returns an Error for whatever body it gets; a body that cannot be read as an
    // envelope is no failure of its own.
    Error e = parseError(c.status, c.body);
    EXPECT_EQ(e.StatusCode, c.status) << c.name;
    EXPECT_EQ(e.Codigo, c.codigo) << c.name;
    EXPECT_EQ(e.text(), c.text) << c.name;
  }
}

// `n` copies of `s`.
std::string vezes(std::string_view s, std::size_t n) {
  std::string out;
  // Whole strings are appended because the fill constructor of std::string repeats a single byte
  // and could not repeat a letter such as ã.
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The limit counts characters, not bytes: n + 50 two-byte letters are cut to n letters, which are
// 2n bytes. The ellipsis comes on top of the limit. In the mixed row the x uses one place, so n -
// 1 of the ç remain.
TEST(CortarTexto, LongTextsEndOnACharacterBoundaryWithAnEllipsis) {
  const std::size_t n = kMaxTextoPortal;
  struct Case {
    std::string name, in, want;
  } cases[] = {
      {"short", "Portal em manutenção.", "Portal em manutenção."},
      {"exactly the limit", vezes("a", n), vezes("a", n)},
      {"one over", vezes("a", n + 1), vezes("a", n) + "…"},
      {"two-byte letters", vezes("ã", n + 50), vezes("ã", n) + "…"},
      {"four-byte characters", vezes("😀", n + 1), vezes("😀", n) + "…"},
      {"mixed widths", "x" + vezes("ç", n), "x" + vezes("ç", n - 1) + "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(cortarTexto(c.in), c.want) << c.name;
}

TEST(ParseError, LongPortalTextsAreCut) {
  // 1 << 19 is 524,288 letters of two bytes each, which makes 1,048,576 bytes.
  const std::string longo = vezes("ã", 1 << 19);  // a 1 MiB body
  const std::string cortado = vezes("ã", kMaxTextoPortal) + "…";
  std::string campos;
  // Builds 200 members, "campo_0" to "campo_199", with a comma before each but the first. Each
  // sentence is short, so only their joined text passes the limit. This shows that the cut is made
  // after the translation.
  for (int i = 0; i < 200; ++i)
    campos += (i ? "," : "") + std::string("\"campo_") + std::to_string(i) + "\":[\"validation.required\"]";
  struct Case {
    std::string name, body;
  } cases[] = {
      {"raw body", longo},
      {"envelope message", R"({"message":")" + longo + R"("})"},
      {"translated field failures", R"({"message":"validation.required","errors":{)" + campos + "}}"},
  };
  for (const auto& c : cases) {
    const std::string text = parseError(500, c.body).text();
    // The bound is in bytes. It fits all rows because their texts consist of letters of one or two
    // bytes, and cortado is made of two-byte letters throughout.
    EXPECT_LE(text.size(), cortado.size()) << c.name;
    EXPECT_TRUE(text.ends_with("…")) << c.name;
  }
  EXPECT_EQ(parseError(500, longo).text(), cortado);
}

// The plain message wins as the text, yet the failed fields stay available to the caller. A null
// list becomes an empty one, and its key is kept instead of the envelope being discarded.
TEST(ParseError, PlainMessageKeepsTheFieldFailures) {
  Error e = parseError(422, R"({"message":"Horário ocupado.","errors":{"horario":["validation.unique"],"nome":null}})");
  EXPECT_EQ(e.text(), "Horário ocupado.");
  ASSERT_EQ(e.Fields.size(), 2u);
  EXPECT_EQ(e.Fields.at("horario"), std::vector<std::string>{"validation.unique"});
  EXPECT_TRUE(e.Fields.at("nome").empty());
}

// Each line empties one more field, so the text falls from the message to the code and then to the
// status.
TEST(ErrorText, MessageThenCodeThenStatus) {
  EXPECT_EQ((Error{.StatusCode = 429, .Codigo = "c", .Mensagem = "m", .Fields = {}}).text(), "m");
  EXPECT_EQ((Error{.StatusCode = 429, .Codigo = "c", .Mensagem = "", .Fields = {}}).text(), "c");
  EXPECT_EQ((Error{.StatusCode = 429, .Codigo = "", .Mensagem = "", .Fields = {}}).text(), "API respondeu HTTP 429");
}

// Callers may put their own context in front of a refusal. The prefix changes the text, but
// base::as still finds the Error inside, so the status can be checked after wrapping.
TEST(ErrorText, TheRefusalTravelsInsideWrappedErrors) {
  base::Error err = base::wrap("abrir execução no painel", parseError(503, "").toError());
  EXPECT_EQ(err.text(), "abrir execução no painel: API respondeu HTTP 503");
  const Error* portal = base::as<Error>(err);
  ASSERT_NE(portal, nullptr);
  EXPECT_EQ(portal->StatusCode, 503);
}

}  // namespace
}  // namespace velmarin::cloud
