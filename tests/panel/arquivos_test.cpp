// The cloud files of the configuration step: the catalogue's first page, downloads of
// names the portal may send (hostile ones included) that land only inside the chosen
// folder, transfers that fail without touching the file already there, and the pickers'
// answers where no dialog can be shown.

#include <map>
#include <set>

#include "fixture.h"

namespace velmarin::paneltest {
namespace {

// Compared as the whole JSON answer, so an extra field beside "erro" fails a refusal as surely as
// another text would.
constexpr const char* kNomeInvalido = "O portal informou um nome de arquivo inválido para este download.";

// Every file and folder under `dir` with its content (folders as "<pasta>").
std::map<std::string, std::string> arvore(const fs::path& dir) {
  // Keyed by relative path because directory iteration has no fixed order; two snapshots can then
  // be compared with ==.
  std::map<std::string, std::string> out;
  // The iterator throws when `dir` does not exist, so callers create the folder before taking a
  // snapshot.
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    out[fs::relative(e.path(), dir).string()] = e.is_directory() ? "<pasta>" : testkit::readFile(e.path());
  }
  return out;
}

// Each test starts with the accepted token already stored and a window opened after it; tests that
// need a window with other knowledge call abrir() again.
class Arquivos : public PanelTest {
 protected:
  void SetUp() override {
    PanelTest::SetUp();
    ASSERT_TRUE(secret::Save(kTokenAceito));
    abrir();
  }

  // Always sends "pasta", even when empty. A test that needs the field to be absent has to build
  // its own body.
  Json baixar(const std::string& id, const fs::path& pasta) {
    return json("POST", "/api/download", Json{{"id", id}, {"pasta", pasta.string()}}.dump());
  }

  // Only a path: SetUp does not create it, and the test of refused downloads relies on its absence
  // to show that nothing was made.
  fs::path alvo_ = root_ / "alvo";
};

// Every case adds one file to the portal, downloads it and compares the whole tree before and
// after, so a file written to the wrong place is noticed even when the answer looks right.
TEST_F(Arquivos, DownloadedNamesKeepOnlyTheirLastElementAndNeverLeaveTheFolder) {
  struct Caso {
    std::string nome;   // as the portal sends it
    std::string salvo;  // the file that lands in the folder; empty: refused
  };
  // Both kinds of slash separate elements. "C:\\x3.zip" is therefore reduced to "x3.zip", while
  // "C:x.zip" has no separator, keeps its colon and is refused. "sub/" has nothing after its last
  // slash, so it is refused like the empty name.
  const Caso casos[] = {
      {"backup_2026-10-15.zip", "backup_2026-10-15.zip"},
      {"sub/dir/ok.zip", "ok.zip"},
      {"..\\..\\x1.zip", "x1.zip"},
      {"../../x2.zip", "x2.zip"},
      {"C:\\x3.zip", "x3.zip"},
      {"relatório ação.zip", "relatório ação.zip"},
      {"..", ""},
      {".", ""},
      {"sub/..", ""},
      {"", ""},
      {"sub/", ""},
      {"a.zip:stream", ""},
      {"C:x.zip", ""},
      {"CON", ""},
      {"nul.zip", ""},
      {"Com1.txt", ""},
      {"linha\nquebrada.zip", ""},
      {"fim.", ""},
  };
  // The chosen folder two levels down, so that "../.." of it is still ours to watch.
  const fs::path pasta = alvo_ / "dentro" / "pasta";
  fs::create_directories(pasta);
  // A neighbour outside the chosen folder, so that the comparison also covers content the download
  // must not touch.
  testkit::writeFile(alvo_ / "vizinho.txt", "do lado");
  // Names only, one level deep. Together with arvore(alvo_) it covers the climb: two levels up
  // from the chosen folder is alvo_, three levels up is root_.
  const auto nomesNaRaiz = [&] {
    std::set<std::string> nomes;
    for (const auto& e : fs::directory_iterator(root_.path())) nomes.insert(e.path().filename().string());
    return nomes;
  };
  const std::set<std::string> raiz = nomesNaRaiz();
  for (const Caso& c : casos) {
    SCOPED_TRACE("nome: " + c.nome);
    // The content carries the name, so a file left by an earlier case cannot pass for this one's.
    const std::string conteudo = "conteúdo de " + c.nome;
    const std::string id = sim_.addArquivo(kTokenAceito, c.nome, conteudo);
    // Taken anew in each round, because the files accepted in earlier rounds stay in the folder.
    std::map<std::string, std::string> esperado = arvore(alvo_);
    const Json r = baixar(id, pasta);
    if (c.salvo.empty()) {
      EXPECT_EQ(r, (Json{{"erro", kNomeInvalido}}));
    } else {
      EXPECT_EQ(r, (Json{{"arquivo", (pasta / c.salvo).string()}}));
      esperado[fs::relative(pasta / c.salvo, alvo_).string()] = conteudo;
    }
    // The folder and its parents hold what they held, plus the one new file.
    EXPECT_EQ(arvore(alvo_), esperado);
    EXPECT_EQ(nomesNaRaiz(), raiz);
  }
}

TEST_F(Arquivos, WithoutAFolderTheDestinationThePortalReportedIsUsed) {
  const fs::path destino = root_ / "destino do portal";
  // The lambda is called on the spot; it takes the fixture's usual company and changes just its
  // destination folder.
  sim_.addEmpresa([&] {
    portalsim::Empresa e = empresa("tok-com-pasta", true);
    e.pastaDestino = destino.string();
    return e;
  }());
  // The name has a folder in it, so this route must also keep only the last element, "backup.zip".
  const std::string id = sim_.addArquivo("tok-com-pasta", "pasta/backup.zip", "zip");
  ASSERT_EQ(json("POST", "/api/token", R"({"token":"tok-com-pasta"})")["tela"], "config");
  // A new window knows no folder until it has read the portal's configuration.
  abrir();
  EXPECT_EQ(json("POST", "/api/download", Json{{"id", id}, {"pasta", ""}}.dump()),
            (Json{{"erro", "Informe a pasta onde salvar o arquivo."}}));
  // Reading the session is what makes the portal's folder known to the window; the same download
  // is refused before it and accepted after it.
  EXPECT_EQ(json("GET", "/api/session")["tela"], "config");
  EXPECT_EQ(json("POST", "/api/download", Json{{"id", id}}.dump()),
            (Json{{"arquivo", (destino / "backup.zip").string()}}));
  // The test never creates `destino`, so finding the file there also shows that the missing folder
  // was made along the way.
  EXPECT_EQ(testkit::readFile(destino / "backup.zip"), "zip");
}

// The local copy of the same backup usually sits exactly where the download goes.
TEST_F(Arquivos, AFailedTransferLeavesTheExistingFileAsItWas) {
  const fs::path pasta = alvo_;
  fs::create_directories(pasta);
  // Old and new content differ in letter and size, so even a partial overwrite, such as the first
  // 64 KiB of the cut transfer, would change what is read back.
  const std::string antigo(300 * 1024, 'a');
  testkit::writeFile(pasta / "copia.zip", antigo);
  const std::string novo(2 * 1024 * 1024, 'n');
  struct Caso {
    std::string nome;
    std::function<std::string()> preparar;  // the file's id
    std::string erro;                       // empty: any transport text
  };
  // The order matters: the expired link comes last because its zero lifetime stays in force until
  // it is set back after the loop. In the second case 2 * 1024 * 1024 = 2097152 bytes arrive and
  // one more was announced, which gives the two numbers in the message.
  const Caso casos[] = {
      {"connection dropped part-way",
       [&] {
         const std::string id = sim_.addArquivo(kTokenAceito, "copia.zip", novo);
         sim_.injectCorte("/r2/", 64 * 1024);
         return id;
       },
       ""},
      {"fewer bytes than announced", [&] { return sim_.addArquivo(kTokenAceito, "copia.zip", novo, novo.size() + 1); },
       "download incompleto: recebidos 2097152 de 2097153 bytes"},
      {"expired link",
       [&] {
         sim_.setPresignTTL(std::chrono::seconds(0));
         return sim_.addArquivo(kTokenAceito, "copia.zip", novo);
       },
       "download recusado"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    const Json r = baixar(c.preparar(), pasta);
    // Must stop the test here: `r` is const, and indexing a const Json with a key it lacks is
    // undefined.
    ASSERT_TRUE(r.contains("erro")) << r.dump();
    if (!c.erro.empty()) {
      EXPECT_EQ(r["erro"], c.erro);
    }
    EXPECT_EQ(arvore(pasta), (std::map<std::string, std::string>{{"copia.zip", antigo}}))
        << "no temporary file is left either";
  }
  // A complete transfer replaces it.
  sim_.setPresignTTL(std::chrono::minutes(15));
  EXPECT_EQ(baixar(sim_.addArquivo(kTokenAceito, "copia.zip", novo), pasta),
            (Json{{"arquivo", (pasta / "copia.zip").string()}}));
  EXPECT_EQ(arvore(pasta), (std::map<std::string, std::string>{{"copia.zip", novo}}));
}

TEST_F(Arquivos, DownloadRequestsThePortalRefusesOrCannotRead) {
  // In turn: broken JSON, an empty id, no id at all, and an id that is not a text. All four get
  // status 400 and the same words.
  for (const std::string corpo : {"{", R"({"id":""})", R"({"pasta":"/x"})", R"({"id":3})"}) {
    SCOPED_TRACE(corpo);
    EXPECT_EQ(json("POST", "/api/download", corpo, 400), (Json{{"erro", "Arquivo inválido."}}));
  }
  // A well-formed id the portal does not know is a different matter: it is answered with its own
  // text and without the 400.
  EXPECT_EQ(baixar("arq-nao-existe", alvo_), (Json{{"erro", "Arquivo não encontrado."}}));
  EXPECT_FALSE(fs::exists(alvo_)) << "nothing is created for a refused download";
}

TEST_F(Arquivos, ThePanelListsTheFirstTwentyFiveOfTheCatalogue) {
  // File i has i bytes, so the catalogue holds 1 + 2 + ... + 40 = 820 bytes. The 25 files listed,
  // 40 down to 16, add up to only 700, so the check on "bytes_usados" tells a total of everything
  // from a total of the page.
  std::int64_t total = 0;
  for (int i = 1; i <= 40; ++i) {
    const std::string conteudo(static_cast<std::size_t>(i), 'x');
    total += i;
    sim_.addArquivo(kTokenAceito, "arquivo-" + std::to_string(i) + ".zip", conteudo);
  }
  const Json painel = json("GET", "/api/painel");
  ASSERT_EQ(painel["arquivos"].size(), 25u) << painel.dump();
  EXPECT_EQ(painel["arquivos"][0]["nome"], "arquivo-40.zip") << "newest first, as the portal sends them";
  EXPECT_EQ(painel["arquivos"][0]["baixavel"], true);
  EXPECT_EQ(painel["bytes_usados"], total);
  EXPECT_FALSE(painel.contains("erro"));
  // One request in all: the panel does not go on to the second page. The size is asserted first
  // because the next line indexes the list.
  ASSERT_EQ(recebidos("GET", "/arquivos").size(), 1u);
  EXPECT_EQ(recebidos("GET", "/arquivos")[0].query, "page=1&per_page=25");
}

TEST_F(Arquivos, PanelFailuresKeepWhatCouldBeRead) {
  sim_.addArquivo(kTokenAceito, "um.zip", "1");
  const std::string falha = R"({"message":"Falha no portal."})";
  sim_.injectStatus("GET", "/configuracao", 500, falha);
  const Json semConfig = json("GET", "/api/painel");
  EXPECT_EQ(semConfig["arquivos"].size(), 1u);
  // Without the configuration the total is 0, yet the files that could be read are still listed
  // beside the error.
  EXPECT_EQ(semConfig["bytes_usados"], 0);
  EXPECT_EQ(semConfig["erro"], "Falha no portal.");

  sim_.injectStatus("GET", "/arquivos", 500, falha);
  // When the list itself fails, "bytes_usados" is absent, not 0; the whole answer is compared to
  // hold that.
  EXPECT_EQ(json("GET", "/api/painel"), (Json{{"arquivos", Json::array()}, {"erro", "Falha no portal."}}));

  // remove returns false when there was no such file, so the assertion also notices if the token
  // is no longer kept here and the rest would prove nothing.
  ASSERT_TRUE(fs::remove(store::DefaultPath()->parent_path() / "token.dpapi"));
  abrir();
  // A window without a token is not an error for this route: the list is empty and "erro" is
  // absent.
  EXPECT_EQ(json("GET", "/api/painel"), (Json{{"arquivos", Json::array()}}));
}

TEST_F(Arquivos, WithoutAGraphicalSessionThePickersAnswerAsCancelled) {
  const testkit::ScopedEnv display("DISPLAY", std::nullopt);
  const testkit::ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  EXPECT_EQ(json("POST", "/api/files", R"({"kind":"arquivos"})"), (Json{{"paths", Json::array()}}));
  EXPECT_EQ(json("POST", "/api/files", "{"), (Json{{"paths", Json::array()}}));
  // A cancelled folder picker gives back the path it was sent, so the page keeps its current
  // choice; the quote and the accent must come back unchanged.
  EXPECT_EQ(json("POST", "/api/folder", R"({"path":"/dados d'Ávila"})"), (Json{{"path", "/dados d'Ávila"}}));
  // A path that is not a text counts as empty, and the request is still answered normally.
  EXPECT_EQ(json("POST", "/api/folder", R"({"path":5})"), (Json{{"path", ""}}));
}

}  // namespace
}  // namespace velmarin::paneltest
