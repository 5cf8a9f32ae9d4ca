/*
 * Tests how a status answer becomes a tray reading, and how a reading becomes a change of what is
 * shown. lerStatus turns an HTTP result into a key and a tooltip, joinTip keeps a tooltip within
 * 127 code points, and decidir compares the new key with the last one to choose picture and
 * balloon. The larger tests are tables whose loop names the current row through SCOPED_TRACE, so a
 * failure tells which case broke.
 */
#include "tray/estado.h"

#include <gtest/gtest.h>

#include "base/context.h"

namespace velmarin::tray {
namespace {

constexpr const char* kBase = "Velmarin Backup · build 27";

base::Result<base::HttpResponse> resposta(int status, std::string body) {
  base::HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

std::size_t codePoints(const std::string& s) {
  std::size_t n = 0;
  // Counts the bytes that do not continue a UTF-8 character, as continuation bytes have 10 for
  // their top two bits. For "ç", bytes C3 A7, the first counts and the second does not, which
  // gives 1.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

TEST(LerStatus, EveryAnswerGivesItsKeyAndTooltip) {
  // One text covers a failed request, a body that cannot be read and a store that reports an
  // error; the cause is not shown.
  const std::string indisponivel = std::string(kBase) + "\nserviço indisponível";
  struct Caso {
    const char* nome;
    base::Result<base::HttpResponse> resposta;
    Leitura esperada;
  };
  // The body decides, not the HTTP status: a 503 that says conectado still reads as idle. With
  // conectado, a null or unknown backup word counts as idle too. Text after the first complete
  // JSON value is ignored, while a first value that is cut short gives the error reading.
  const Caso casos[] = {
      {"service down", base::fail("conectar 127.0.0.1:8765: Connection refused"), {"error", indisponivel}},
      {"time-out", std::unexpected(base::ErrDeadlineExceeded), {"error", indisponivel}},
      {"idle",
       resposta(200, R"({"status":"conectado","path":"/x.db","schemaVersion":8,"backup":"idle","build":27})"),
       {"idle", std::string(kBase) + "\nNenhuma rotina em execução"}},
      {"running with routine and step",
       resposta(200, R"({"status":"conectado","backup":"running","backupMessage":"Documentos\nCompactando"})"),
       {"running", std::string(kBase) + " — executando rotina\nDocumentos\nCompactando"}},
      {"running, message without a line end",
       resposta(200, R"({"status":"conectado","backup":"running","backupMessage":"Documentos"})"),
       {"running", std::string(kBase) + " — executando rotina\nDocumentos"}},
      {"error with its message",
       resposta(200, R"({"status":"conectado","backup":"error","backupMessage":"backup interrompido"})"),
       {"error", std::string(kBase) + " — erro no backup\nbackup interrompido"}},
      {"error without a message",
       resposta(200, R"({"status":"conectado","backup":"error"})"),
       {"error", std::string(kBase) + " — erro no backup"}},
      {"the store failed",
       resposta(503, R"({"status":"erro","backup":"","error":"disk I/O error"})"),
       {"error", indisponivel}},
      {"503 that still reads conectado",
       resposta(503, R"({"status":"conectado","backup":"idle"})"),
       {"idle", std::string(kBase) + "\nNenhuma rotina em execução"}},
      {"not JSON", resposta(200, "<html>proxy</html>"), {"error", indisponivel}},
      {"empty body", resposta(200, ""), {"error", indisponivel}},
      {"not an object", resposta(200, R"(["conectado"])"), {"error", indisponivel}},
      {"status of another type", resposta(200, R"({"status":1,"backup":"idle"})"), {"error", indisponivel}},
      {"cut short", resposta(200, R"({"status":"conectado","backup":"id)"), {"error", indisponivel}},
      {"only the first value is read",
       resposta(200, "{\"status\":\"conectado\",\"backup\":\"running\"}\n{junk"),
       {"running", std::string(kBase) + " — executando rotina"}},
      {"unknown backup word",
       resposta(200, R"({"status":"conectado","backup":"paused"})"),
       {"idle", std::string(kBase) + "\nNenhuma rotina em execução"}},
      {"null members",
       resposta(200, R"({"status":"conectado","backup":null,"backupMessage":null})"),
       {"idle", std::string(kBase) + "\nNenhuma rotina em execução"}},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    // The build in the tooltip comes from this 27; of the bodies above, only the idle one carries
    // a build at all.
    EXPECT_EQ(lerStatus(c.resposta, 27), c.esperada);
  }
}

TEST(LerStatus, ABuildThatIsNotANumberLeavesTheBuildOut) {
  // A build of 0 or below drops the whole build part, separator included.
  EXPECT_EQ(lerStatus(base::fail("x"), 0).dica, "Velmarin Backup\nserviço indisponível");
  EXPECT_EQ(tipBase(0), "Velmarin Backup");
  EXPECT_EQ(tipBase(-3), "Velmarin Backup");
  EXPECT_EQ(tipBase(27), kBase);
}

TEST(JoinTip, TrimsSkipsEmptyPiecesAndCutsAt127CodePoints) {
  const std::string longa(300, 'a');
  // "ç" takes two bytes in UTF-8, so it cannot be the fill character of a std::string and is
  // appended 300 times instead.
  const std::string acentuada = [] {
    std::string s;
    for (int i = 0; i < 300; ++i) s += "ç";
    return s;
  }();
  struct Caso {
    const char* nome;
    std::vector<std::string> pecas;
    std::string esperada;
  };
  // The limit counts the cut mark and the line ends. 128 characters become 126 and the mark, 127
  // in all. After 100 characters and a line end 26 places are left, which hold 25 letters and the
  // mark. After 126 characters a line end would take the last place, so the next piece is dropped
  // without a mark.
  const Caso casos[] = {
      {"trimmed and joined", {"  um ", "\tdois\n"}, "um\ndois"},
      {"blank pieces left out", {"um", "  ", "", "tres"}, "um\ntres"},
      {"nothing at all", {" ", ""}, ""},
      {"exactly 127 stays whole", {std::string(127, 'x')}, std::string(127, 'x')},
      {"128 is cut", {std::string(128, 'x')}, std::string(126, 'x') + "…"},
      {"the cut piece keeps its line end",
       {std::string(100, 'x'), longa},
       std::string(100, 'x') + "\n" + std::string(25, 'a') + "…"},
      {"after a cut nothing more", {std::string(200, 'x'), "depois"}, std::string(126, 'x') + "…"},
      {"a full result takes nothing more", {std::string(126, 'x'), "y"}, std::string(126, 'x')},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    EXPECT_EQ(joinTip(c.pecas), c.esperada);
  }
  const std::string cortada = joinTip({acentuada});
  // The result holds 126 two-byte letters and the three-byte mark, 255 bytes in all, so a limit
  // counted in bytes would fail here.
  EXPECT_EQ(codePoints(cortada), 127u);
  EXPECT_TRUE(cortada.ends_with("ç…")) << "cut between characters, never inside one";
}

TEST(JoinTip, ALongRunningMessageEndsInTheCutMarkAt127) {
  const std::string dica = runningTip(27, "Documentos\n" + std::string(300, 'p'));
  // The title with its build takes 26 code points, the routine suffix 20, and "Documentos" with a
  // line end on each side 12. That makes 58 and leaves 69 places: 68 letters and the mark.
  EXPECT_EQ(codePoints(dica), 127u);
  EXPECT_TRUE(dica.starts_with(std::string(kBase) + " — executando rotina\nDocumentos\npp"));
  EXPECT_TRUE(dica.ends_with("p…"));
}

TEST(Decidir, PictureAndBalloonFollowTheChangeOfKey) {
  const std::string tip = "dica";
  // The start and failure balloons repeat the tooltip, while the one for a finished backup has a
  // fixed text of its own.
  const Aviso andamento{"Backup em andamento", tip, Simbolo::Info};
  const Aviso falhou{"Backup não concluído", tip, Simbolo::Erro};
  const Aviso concluido{"Backup concluído", "A rotina terminou. O arquivo foi para a nuvem.", Simbolo::Info};
  // antes and visto are the state before the call, nova and animado its input, and the last two
  // fields the expected outcome. An empty figura means the picture stays, and an empty aviso means
  // no balloon.
  struct Caso {
    const char* antes;
    bool visto;
    const char* nova;
    bool animado;
    std::optional<std::string> figura;
    std::optional<Aviso> aviso;
  };
  // An animated run sets no picture, as the frames supply it, yet it still raises its balloon;
  // animado makes no difference for the other keys. Only running to idle announces a finished
  // backup, so error to idle changes the picture silently.
  const Caso casos[] = {
      // The first reading applies whatever it finds, silently.
      {"idle", false, "idle", false, std::nullopt, std::nullopt},
      {"idle", false, "error", false, "error", std::nullopt},
      {"idle", false, "running", false, "running", std::nullopt},
      {"idle", false, "running", true, std::nullopt, std::nullopt},
      // Later changes announce themselves.
      {"idle", true, "running", false, "running", andamento},
      {"idle", true, "running", true, std::nullopt, andamento},
      {"error", true, "running", false, "running", andamento},
      {"idle", true, "error", false, "error", falhou},
      {"running", true, "error", true, "error", falhou},
      {"running", true, "idle", true, "idle", concluido},
      {"error", true, "idle", false, "idle", std::nullopt},
      // The same key: only the tooltip.
      {"running", true, "running", true, std::nullopt, std::nullopt},
      {"running", true, "running", false, std::nullopt, std::nullopt},
      {"error", true, "error", false, std::nullopt, std::nullopt},
      {"idle", true, "idle", false, std::nullopt, std::nullopt},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(std::string(c.antes) + (c.visto ? " seen" : " unseen") + " -> " + c.nova +
                 (c.animado ? " animated" : ""));
    // Starts from a fresh state for each row, because decidir changes it in place.
    Mostrado m{.chave = c.antes, .visto = c.visto};
    // The parentheses around Mudanca keep the commas inside its braces from splitting the macro's
    // arguments.
    EXPECT_EQ(decidir(m, Leitura{c.nova, tip}, c.animado), (Mudanca{tip, c.figura, c.aviso}));
    // The new key is stored and marked as seen even after a silent first reading, so the next call
    // compares against it.
    EXPECT_EQ(m.chave, c.nova);
    EXPECT_TRUE(m.visto);
  }
}

}  // namespace
}  // namespace velmarin::tray
