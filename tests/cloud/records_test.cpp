// Reading and writing the portal's records, path segments and part counts.

#include <gtest/gtest.h>

#include "cloud/client.h"
#include "cloud/upload.h"
#include "testkit/testkit.h"

namespace velmarin::cloud {
namespace {

// Decodes JSON literals into the portal's records and encodes records back, then checks the
// helpers that build a path segment, pick the portal address and count upload parts. No case
// contacts a server: input and expected output stand side by side in the test. Most helpers are
// checked by tables whose failure message names the input, so a new edge case is one more row. The
// address case alone changes state outside itself, the process environment, and holds that change
// in scoped objects.
TEST(Records, NullAbsentAndEmptyTextsStayApart) {
  auto e =
      Json::parse(R"({"nome":"ACME","aceito":true,"aceito_em":null,"pasta_destino":"","extra":[1,2]})").get<Empresa>();
  EXPECT_EQ(e.nome, "ACME");
  EXPECT_TRUE(e.aceito);
  EXPECT_FALSE(e.aceito_em.has_value());
  ASSERT_TRUE(e.pasta_destino.has_value());
  EXPECT_EQ(*e.pasta_destino, "");
  // A plain text member cannot tell an absent key from "", unlike the optional ones above, which
  // keep null and "" apart.
  EXPECT_EQ(e.cnpj, "");  // absent
  EXPECT_TRUE(e.tipos_rotina.empty());

  // Written back, null stays null and "" stays "".
  Json back = e;
  EXPECT_TRUE(back.at("aceito_em").is_null());
  EXPECT_EQ(back.at("pasta_destino"), "");
}

TEST(Records, NestedRecordsListsAndHeaderMaps) {
  auto c = Json::parse(R"({
    "cliente": {"id": 7, "nome": "ACME"},
    "instalacao": {"ativo": true, "cota_bytes": 10737418240, "bytes_usados": 5, "visto_em": "2026-10-15T12:00:00Z"},
    "rotinas": [{"id": "r1", "chave": "k1", "horario": "02:00", "quantidade_arquivos": 3, "ativo": true}, null],
    "info_armazenamento": {"aviso": null, "bytes_cota": 1}
  })")
               .get<ConfiguracaoData>();
  EXPECT_EQ(c.cliente.id, 7);
  // The quota is 10 GiB, beyond 32 bits, so a narrower member would fail here.
  EXPECT_EQ(c.instalacao.cota_bytes, 10737418240LL);
  EXPECT_EQ(c.instalacao.visto_em, "2026-10-15T12:00:00Z");
  EXPECT_FALSE(c.instalacao.hostname.has_value());
  ASSERT_EQ(c.rotinas.size(), 2u);
  EXPECT_EQ(c.rotinas[0].horario, "02:00");
  // A null in the list becomes a record with default members and keeps its place, which is why the
  // size above is 2 and not 1.
  EXPECT_EQ(c.rotinas[1].id, "");
  EXPECT_FALSE(c.info_armazenamento.aviso.has_value());

  // A null header value decodes to an empty text; the entry is neither dropped nor an error.
  auto u = Json::parse(R"({"cabecalhos":{"Content-Type":"application/zip","x-amz-meta":null}})").get<URLEnvio>();
  EXPECT_EQ(u.cabecalhos,
            (std::map<std::string, std::string>{{"Content-Type", "application/zip"}, {"x-amz-meta", ""}}));
}

// 5.0 and 1e3 are refused although their values are whole, because the notation counts as well as
// the value. The last two bodies lie one step outside the 64-bit range, at 2^63 and -2^63 - 1.
TEST(Records, AMemberOfTheWrongTypeFailsToDecode) {
  for (const char* body : {R"({"tamanho_bytes":"5"})", R"({"baixavel":"sim"})", R"({"nome":3})", R"([])",
                           // an integer member holds integers only, within 64 bits
                           R"({"tamanho_bytes":5.7})", R"({"tamanho_bytes":5.0})", R"({"tamanho_bytes":1e3})",
                           R"({"tamanho_bytes":9223372036854775808})", R"({"tamanho_bytes":-9223372036854775809})"}) {
    EXPECT_ANY_THROW((void)Json::parse(body).get<Arquivo>()) << body;
  }
}

TEST(Records, IntegerMembersKeepTheirWholeRange) {
  const struct {
    const char* body;
    std::int64_t want;
  } casos[] = {{R"({"tamanho_bytes":0})", 0},
               {R"({"tamanho_bytes":-5})", -5},
               {R"({"tamanho_bytes":9223372036854775807})", INT64_MAX},
               {R"({"tamanho_bytes":-9223372036854775808})", INT64_MIN}};
  for (const auto& c : casos) EXPECT_EQ(Json::parse(c.body).get<Arquivo>().tamanho_bytes, c.want) << c.body;
}

TEST(Records, RoutineInputKeepsItsMemberOrder) {
  RotinaInput r{.chave = "k",
                .tipo = "zip_arquivos",
                .nome = "N",
                .horario = "23:30",
                .quantidade_arquivos = 2,
                .retencao_dias = 30,
                .ativo = true};
  // The dumped text is compared and not a parsed object, so members written in another order fail
  // the test.
  EXPECT_EQ(Json(r).dump(),
            R"({"chave":"k","tipo":"zip_arquivos","nome":"N","horario":"23:30","quantidade_arquivos":2,)"
            R"("retencao_dias":30,"ativo":true})");
}

// Non-ASCII text is escaped byte by byte from its UTF-8, so "ç" gives %C3%A7. Dots pass unescaped
// inside a name, as in "a..b", but a segment that is just "." or ".." is escaped whole, since in a
// path it would mean the current or the parent folder.
TEST(EscapeSegment, StaysOneSegment) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"abc-123_x.y~z", "abc-123_x.y~z"},
      {"a/b", "a%2Fb"},
      {"a b", "a%20b"},
      {"a?b#c%d", "a%3Fb%23c%25d"},
      {"ação", "a%C3%A7%C3%A3o"},
      {"k=v;x:y@z+&$,", "k=v;x:y@z+&$,"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"a..b", "a..b"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeSegment(c.in), c.out) << c.in;
}

TEST(Settings, PortalAddressFromTheEnvironmentOverridesTheBuild) {
  {
    testkit::ScopedEnv env("VELMARIN_PORTAL_URL", "http://127.0.0.1:9/api/v1/integrations/backup");
    EXPECT_EQ(PortalURL(), "http://127.0.0.1:9/api/v1/integrations/backup");
  }
  testkit::ScopedEnv unset("VELMARIN_PORTAL_URL", std::nullopt);
  // The host depends on the build, so the check covers just the scheme's start and the fixed path
  // at the end.
  EXPECT_TRUE(PortalURL().starts_with("http")) << PortalURL();
  EXPECT_TRUE(PortalURL().ends_with("/api/v1/integrations/backup")) << PortalURL();
}

// With 16 MiB parts, 40 MiB is 2.5 parts and rounds up to 3, and one byte past 16 MiB already
// opens a second part. Size 0 still counts as one part.
TEST(PartCount, RoundsUpAndIsAtLeastOne) {
  constexpr std::int64_t MiB = 1024 * 1024;
  struct Case {
    std::int64_t size;
    int parts;
  } cases[] = {{0, 1}, {1, 1}, {16 * MiB, 1}, {16 * MiB + 1, 2}, {32 * MiB, 2}, {40 * MiB, 3}};
  for (const auto& c : cases) EXPECT_EQ(partCount(c.size), c.parts) << c.size;
}

}  // namespace
}  // namespace velmarin::cloud
