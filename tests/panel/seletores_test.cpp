// The file and folder pickers on a virtual X display, driven by keyboard like a user
// would: zenity's dialogs, a file whose name has accents, a starting folder with a quote,
// and cancelled dialogs through the panel's routes.

#include <cctype>
#include <future>

#include "fixture.h"
#include "platform/pickers.h"
#include "tela_x11.h"
#include "xvfb.h"

namespace velmarin::paneltest {
namespace {

using namespace std::chrono_literals;

constexpr auto kLimite = 60s;

TEST(FiltroDoSeletor, KindsAreComparedExactlyAndOnlyTheAnyFileKindChoosesSeveral) {
  struct Caso {
    std::string kind, filtro;
    bool varios;
  };
  const std::string todos = "Todos (*.*)|*.*";
  const Caso casos[] = {
      {"firebird", "Bancos Firebird (*.fdb;*.gdb)|*.fdb;*.gdb|Todos (*.*)|*.*", false},
      {"gbak", "gbak (gbak.exe)|gbak.exe|Executáveis (*.exe)|*.exe", false},
      {"pgdump", "pg_dump (pg_dump.exe)|pg_dump.exe|Executáveis (*.exe)|*.exe", false},
      {"Firebird", todos, true},
      {"arquivos", todos, true},
      {"", todos, true},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.kind);
    const platform::FiltroArquivos f = platform::fileFilter(c.kind);
    EXPECT_EQ(f.filtro, c.filtro);
    EXPECT_EQ(f.varios, c.varios);
  }
}

class Seletores : public PanelTest {
 protected:
  void SetUp() override {
    if (programa("zenity").empty() || programa("xdotool").empty() || programa("Xvfb").empty()) {
      GTEST_SKIP() << "zenity, xdotool ou Xvfb não instalados (scripts/install-deps.sh os instala)";
    }
    PanelTest::SetUp();
    x_.iniciar(1280, 1024);
    display_.emplace("DISPLAY", x_.display());
    tela_.emplace(x_.display());
    ASSERT_TRUE(tela_->aberta());
    ASSERT_TRUE(tela_->mapearTeclas({"aacute", "atilde", "ccedilla", "eacute", "oacute"}));
  }

  std::string xdotool(const std::vector<std::string>& args) {
    auto r = platform::RunCollecting({.program = programa("xdotool").string(), .args = args});
    EXPECT_TRUE(r) << r.error().text();
    return r ? r->output : std::string();
  }

  // The dialog titled `titulo` once it is on the screen; "" while it is not.
  std::string janela(const std::string& titulo) {
    const std::string ids = xdotool({"search", "--onlyvisible", "--name", "^" + titulo + "$"});
    return ids.substr(0, ids.find('\n'));
  }

  // Waits for the dialog titled `titulo` and gives it the keyboard.
  void quandoAberto(const std::string& titulo) {
    std::string id;
    ASSERT_TRUE(testkit::waitFor([&] { return !(id = janela(titulo)).empty(); }, kLimite));
    xdotool({"windowfocus", "--sync", id});
  }

  // Presses `tecla` until the dialog titled `titulo` has closed: the dialog may still be
  // busy with the typed location when the first press arrives, and then it takes another.
  // A dialog that never closes is ended, so that the test fails instead of waiting.
  void ateFechar(const std::string& titulo, const std::string& tecla) {
    const auto aberto = [&] { return !janela(titulo).empty(); };
    for (int i = 0; i < 30 && aberto(); ++i) {
      xdotool({"windowfocus", "--sync", janela(titulo)});
      xdotool({"key", tecla});
      if (testkit::waitFor([&] { return !aberto(); }, 2s)) return;
    }
    if (!aberto()) return;
    ADD_FAILURE() << titulo << " did not close";
    fim_.cancel();
    session_->Encerrar();
  }

  // The folder as a file URI, every byte but letters, digits and "/" percent-encoded: the
  // dialog does not complete URIs while they are typed, and they need no keys beyond ASCII.
  static std::string uriDaPasta(const fs::path& pasta) {
    std::string uri = "file://";
    for (const unsigned char c : pasta.string()) {
      if (std::isalnum(c) != 0 || c == '/' || c == '-' || c == '_' || c == '.') {
        uri += static_cast<char>(c);
      } else {
        constexpr const char* kHex = "0123456789ABCDEF";
        uri += {'%', kHex[c >> 4], kHex[c & 15]};
      }
    }
    return uri + "/";
  }

  const base::Context fim_ = base::Context::Background().withCancel();

  Xvfb x_;
  std::optional<testkit::ScopedEnv> display_;
  std::optional<Tela> tela_;
  // GTK keeps its recent files and settings here, not in the account's home.
  testkit::ScopedEnv dados_{"XDG_DATA_HOME", (root_ / "xdg-data").string()};
  testkit::ScopedEnv config_{"XDG_CONFIG_HOME", (root_ / "xdg-config").string()};
  testkit::ScopedEnv cache_{"XDG_CACHE_HOME", (root_ / "xdg-cache").string()};
  testkit::ScopedEnv wayland_{"WAYLAND_DISPLAY", std::nullopt};
};

TEST_F(Seletores, AFileWithAccentsInItsPathComesBackExactly) {
  const fs::path arquivo = root_ / "relatórios de março" / "ação é.txt";
  fs::create_directories(arquivo.parent_path());
  testkit::writeFile(arquivo, "x");
  auto escolha = std::async(std::launch::async, [&] { return platform::PickFiles("arquivos", fim_); });
  quandoAberto("Selecionar");
  xdotool({"key", "ctrl+l"});
  // The accented folder by its URI, the accented file name typed as it is.
  xdotool({"type", uriDaPasta(arquivo.parent_path()) + arquivo.filename().string()});
  ateFechar("Selecionar", "Return");
  const auto paths = escolha.get();
  ASSERT_TRUE(paths) << paths.error().text();
  EXPECT_EQ(*paths, std::vector<std::string>{arquivo.string()});
}

TEST_F(Seletores, TheFolderDialogOpensAtAStartingFolderWithAQuote) {
  const fs::path inicio = root_ / "pasta d'ávila";
  fs::create_directories(inicio);
  auto escolha = std::async(std::launch::async, [&] {
    return json("POST", "/api/folder", Json{{"path", inicio.string()}}.dump());
  });
  quandoAberto("Pasta do backup");
  ateFechar("Pasta do backup", "Return");  // confirms the folder the dialog opened at
  EXPECT_EQ(escolha.get(), (Json{{"path", inicio.string()}}));
}

TEST_F(Seletores, CancelledDialogsChooseNothing) {
  auto arquivos = std::async(std::launch::async, [&] { return json("POST", "/api/files", R"({"kind":"gbak"})"); });
  quandoAberto("Selecionar");
  ateFechar("Selecionar", "Escape");
  EXPECT_EQ(arquivos.get(), (Json{{"paths", Json::array()}}));

  auto pasta = std::async(std::launch::async, [&] { return platform::PickFolder((root_ / "nenhuma").string(), fim_); });
  quandoAberto("Pasta do backup");
  ateFechar("Pasta do backup", "Escape");
  const auto escolhida = pasta.get();
  ASSERT_TRUE(escolhida) << escolhida.error().text();
  EXPECT_EQ(*escolhida, "");
}

}  // namespace
}  // namespace velmarin::paneltest
