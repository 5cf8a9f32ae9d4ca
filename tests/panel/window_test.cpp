// The panel's window on a virtual X display: Chromium opens on the page, the page takes
// the secret from its address and calls the API with it, the window has its title and
// size in the middle of the screen, and the secret is on no process's command line.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <set>
#include <thread>

#include "fixture.h"
#include "platform/process.h"
#include "tela_x11.h"
#include "xvfb.h"

namespace velmarin::paneltest {
namespace {

using namespace std::chrono_literals;

constexpr auto kLimite = 90s;
constexpr int kLargura = 1280;
constexpr int kAltura = 1024;

// Whether any process's command line holds `texto`.
bool emLinhaDeComando(const std::string& texto) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::error_code ec;
    const std::string cmdline = testkit::readFile(entry.path() / "cmdline");
    if (cmdline.find(texto) != std::string::npos) return true;
  }
  return false;
}

class JanelaTest : public PanelTest {
 protected:
  void SetUp() override {
    chromium_ = programa("chromium");
    xvfb_ = programa("Xvfb");
    if (chromium_.empty() || xvfb_.empty()) {
      GTEST_SKIP() << "chromium ou Xvfb não instalados (scripts/install-deps.sh os instala)";
    }
    PanelTest::SetUp();
    fs::create_directories(root_ / "tmp");
    x_.iniciar(kLargura, kAltura);
    display_ = x_.display();
  }

  fs::path chromium_, xvfb_;
  std::string display_;
  Xvfb x_;
};

TEST_F(JanelaTest, ChromiumOpensOnThePageWhichCallsTheApiWithTheWindowsSecret) {
  const testkit::ScopedEnv display("DISPLAY", display_);
  const testkit::ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  const testkit::ScopedEnv tmp("TMPDIR", (root_ / "tmp").string());
  const testkit::ScopedEnv config("XDG_CONFIG_HOME", (root_ / "config").string());
  ASSERT_TRUE(secret::Save(kTokenAceito));
  abrir();
  const std::string chave = servidor_->Chave();

  std::promise<platform::CloseWindow> fechar;
  base::Result<> aberta;
  std::thread janela([&] {
    aberta = panel::Open(panel::EnderecoJanela(*servidor_),
                         [&fechar](platform::CloseWindow c) { fechar.set_value(std::move(c)); });
  });
  platform::CloseWindow close = fechar.get_future().get();

  // The page asked for the session with the secret: the portal saw the company request.
  EXPECT_TRUE(testkit::waitFor([&] { return !recebidos("GET", "/arquivos").empty(); }, kLimite))
      << "the page never reached the configuration step";
  EXPECT_FALSE(emLinhaDeComando(chave));

  // The launcher sits in a folder of this user only.
  std::vector<fs::path> pastas;
  for (const auto& e : fs::directory_iterator(root_ / "tmp")) {
    if (e.path().filename().string().starts_with("velmarin-painel-")) pastas.push_back(e.path());
  }
  ASSERT_EQ(pastas.size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(pastas[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((root_ / "config" / "panel_window_test").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  Tela tela(display_);
  ASSERT_TRUE(tela.aberta());
  std::optional<Janela> painel;
  std::string visto;  // what the display showed last, for the failure message
  EXPECT_TRUE(testkit::waitFor(
      [&] {
        visto.clear();
        for (const Janela& j : tela.janelas()) {
          const std::size_t cores = tela.cores(j);
          visto += "[" + j.titulo + " " + std::to_string(j.largura) + "x" + std::to_string(j.altura) + " cores " +
                   std::to_string(cores) + "]";
          if (j.titulo == "Velmarin Backup" && cores > 16) painel = j;
        }
        return painel.has_value();
      },
      kLimite))
      << "no painted window titled Velmarin Backup: " << visto;
  if (painel) {
    EXPECT_EQ(painel->largura, 900);
    EXPECT_EQ(painel->altura, 640);
    EXPECT_EQ(painel->x, (kLargura - 900) / 2);
    EXPECT_EQ(painel->y, (kAltura - 640) / 2);
  }

  close();
  janela.join();
  EXPECT_TRUE(aberta) << aberta.error().text();
  EXPECT_FALSE(fs::exists(pastas[0])) << "the launcher outlived the window";
}

}  // namespace
}  // namespace velmarin::paneltest
