// The Windows icon on the notification area of the desktop it runs on: added at start and
// seen on the screen, a left click that brings an open panel forward or else asks for one,
// the re-adding when the taskbar comes back, and the end when its window is closed.

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "platform/bandeja.h"
#include "platform/win/bandeja/registro.h"
#include "testkit/testkit.h"
#include "tray/icone.h"
#include "win_tela.h"

namespace velmarin::tray {
namespace {

using namespace std::chrono_literals;

constexpr auto kLimite = 30s;

// The icon, run on a thread of its own as the desktop mode runs it.
class IconeRodando {
 public:
  IconeRodando() {
    figuras_ = loadIcons(dir_ / "icones");
    EXPECT_TRUE(figuras_) << figuras_.error().text();
    platform::Bandeja::Opcoes op{.dica = "Velmarin Backup · build 27",
                                 .figura = figuras_->icons.at("idle"),
                                 .abrir = [this] { ++aberturas; },
                                 .status = [] { return std::string("Velmarin Backup · build 27\nNenhuma rotina"); },
                                 .versao = "Versão 1.0.0",
                                 .recriada = [this] { ++recriacoes; }};
    std::promise<std::string> iniciado;
    auto pronto = iniciado.get_future();
    thread_ = std::thread([this, op, &iniciado] {
      auto b = platform::MostrarBandeja(op);
      iniciado.set_value(b ? "" : b.error().text());
      if (!b) return;
      (*b)->loop(fim_);
      terminou = true;
    });
    erroInicio = pronto.get();
    janela = FindWindowW(L"VelmarinBackupTray", nullptr);
  }
  ~IconeRodando() {
    fim_.cancel();
    thread_.join();
  }
  IconeRodando(const IconeRodando&) = delete;
  IconeRodando& operator=(const IconeRodando&) = delete;

  std::string erroInicio;
  HWND janela = nullptr;
  std::atomic<int> aberturas = 0;
  std::atomic<int> recriacoes = 0;
  std::atomic<bool> terminou = false;

 private:
  testkit::TempDir dir_;
  base::Result<Figuras> figuras_ = base::fail("");
  const base::Context fim_ = base::Context::Background().withCancel();
  std::thread thread_;
};

// Where the captures are left for a person to look at: beside the test program.
std::filesystem::path pastaDoPrograma() {
  wchar_t caminho[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, caminho, MAX_PATH);
  return std::filesystem::path(caminho).parent_path();
}

// The blue cloud the icon was given, found by its pixels in a capture of the desktop: not
// there before the icon is added, on the taskbar while it runs, gone once it is removed.
// The captures with and without it are left beside the test program.
TEST(BandejaWindows, TheCloudIsSeenOnTheTaskbarUntilTheIconIsRemoved) {
  testkit::TempDir dir;
  auto figuras = loadIcons(dir / "icones");
  ASSERT_TRUE(figuras) << figuras.error().text();
  const auto moldeDe = [&](const std::string& nome) {
    return moldeDoIcone(static_cast<HICON>(const_cast<void*>(figuras->icons.at(nome).handle)),
                        GetSystemMetrics(SM_CXSMICON));
  };
  const Molde molde = moldeDe("idle");
  ASSERT_GT(molde.pontos.size(), static_cast<size_t>(molde.lado * molde.lado / 4)) << "the cloud fills its square";

  const Tela antes = capturarTela();
  ASSERT_FALSE(antes.pixels.empty()) << "the screen can be read";
  EXPECT_FALSE(procurar(antes, molde)) << "no cloud on a desktop without the icon";

  std::optional<POINT> onde;
  {
    IconeRodando icone;
    ASSERT_EQ(icone.erroInicio, "");
    Tela comIcone;
    const bool visto = testkit::waitFor(
        [&] {
          comIcone = capturarTela();
          return (onde = procurar(comIcone, molde)).has_value();
        },
        kLimite);
    EXPECT_TRUE(salvarBMP(comIcone, pastaDoPrograma() / "tray_bandeja_com_icone.bmp"));
    ASSERT_TRUE(visto) << "the cloud is drawn on the screen";
    EXPECT_FALSE(procurar(comIcone, moldeDe("error"))) << "the orange cloud, of the same shape, is not seen";

    HWND barra = FindWindowW(L"Shell_TrayWnd", nullptr);
    ASSERT_NE(barra, nullptr);
    RECT r{};
    ASSERT_TRUE(GetWindowRect(barra, &r));
    EXPECT_TRUE(onde->x >= r.left && onde->y >= r.top && onde->x + molde.lado <= r.right &&
                onde->y + molde.lado <= r.bottom)
        << "at " << onde->x << "," << onde->y << ", taskbar " << r.left << "," << r.top << "-" << r.right << ","
        << r.bottom;

    PostMessageW(icone.janela, WM_CLOSE, 0, 0);
    ASSERT_TRUE(testkit::waitFor([&] { return icone.terminou.load(); }, kLimite));
  }
  Tela depois;
  EXPECT_TRUE(testkit::waitFor(
      [&] {
        depois = capturarTela();
        return !depois.pixels.empty() && !mostraEm(depois, molde, onde->x, onde->y);
      },
      kLimite))
      << "the cloud leaves its place";
  EXPECT_TRUE(salvarBMP(depois, pastaDoPrograma() / "tray_bandeja_sem_icone.bmp"));
  EXPECT_FALSE(procurar(depois, molde)) << "nor is it anywhere else";
}

TEST(BandejaWindows, AClickAsksForThePanelOrBringsTheOpenOneForward) {
  IconeRodando icone;
  ASSERT_EQ(icone.erroInicio, "") << "the icon was added";
  ASSERT_NE(icone.janela, nullptr);
  EXPECT_FALSE(IsWindowVisible(icone.janela)) << "the icon's window stays hidden";

  constexpr UINT kWmTray = WM_USER + 1;
  SendMessageW(icone.janela, kWmTray, 1, WM_LBUTTONUP);
  EXPECT_EQ(icone.aberturas, 1) << "no panel: the hook asks for one";
  SendMessageW(icone.janela, kWmTray, 1, WM_LBUTTONDOWN);
  SendMessageW(icone.janela, kWmTray, 1, WM_MOUSEMOVE);
  EXPECT_EQ(icone.aberturas, 1) << "only the release counts";

  // A panel window, minimised: the click restores it and asks for nothing.
  HWND painel = CreateWindowExW(0, L"STATIC", L"Velmarin Backup", WS_OVERLAPPEDWINDOW, 0, 0, 300, 200, nullptr, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
  ASSERT_NE(painel, nullptr);
  ShowWindow(painel, SW_MINIMIZE);
  ASSERT_TRUE(IsIconic(painel));
  SendMessageW(icone.janela, kWmTray, 1, WM_LBUTTONUP);
  EXPECT_EQ(icone.aberturas, 1);
  EXPECT_FALSE(IsIconic(painel)) << "the panel came back";
  DestroyWindow(painel);

  // The taskbar came back: the icon is added again and refreshed.
  SendMessageW(icone.janela, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  EXPECT_EQ(icone.recriacoes, 1);
}

// The menu of a right click, read while it is open, then "Sair" chosen from the keyboard.
TEST(BandejaWindows, TheMenuShowsTheStatusAndVersionAndSairEndsTheIcon) {
  IconeRodando icone;
  ASSERT_EQ(icone.erroInicio, "");
  constexpr UINT kWmTray = WM_USER + 1;
  PostMessageW(icone.janela, kWmTray, 1, WM_RBUTTONUP);
  HWND menu = nullptr;
  ASSERT_TRUE(testkit::waitFor([&] { return (menu = FindWindowW(L"#32768", nullptr)) != nullptr; }, kLimite));
  HMENU h = nullptr;
  ASSERT_TRUE(testkit::waitFor(
      [&] { return (h = reinterpret_cast<HMENU>(SendMessageW(menu, MN_GETHMENU, 0, 0))) != nullptr; }, kLimite));

  struct Item {
    UINT id;
    std::wstring texto;
    UINT estado;
    UINT tipo;
  };
  std::vector<Item> itens;
  for (int i = 0; i < GetMenuItemCount(h); ++i) {
    wchar_t texto[256] = {};
    MENUITEMINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = MIIM_ID | MIIM_STRING | MIIM_STATE | MIIM_FTYPE;
    info.dwTypeData = texto;
    info.cch = 256;
    ASSERT_TRUE(GetMenuItemInfoW(h, i, TRUE, &info));
    itens.push_back({info.wID, texto, info.fState & MFS_GRAYED, info.fType & MFT_SEPARATOR});
  }
  ASSERT_EQ(itens.size(), 6u);
  EXPECT_EQ(itens[0].texto, L"Abrir");
  EXPECT_EQ(itens[0].id, 3u);
  EXPECT_EQ(itens[0].estado, 0u);
  EXPECT_NE(itens[1].tipo, 0u);
  EXPECT_EQ(itens[2].texto, L"Velmarin Backup \u00b7 build 27 \u00b7 Nenhuma rotina") << "one line";
  EXPECT_NE(itens[2].estado, 0u) << "information only";
  EXPECT_EQ(itens[3].texto, L"Vers\u00e3o 1.0.0");
  EXPECT_NE(itens[3].estado, 0u);
  EXPECT_NE(itens[4].tipo, 0u);
  EXPECT_EQ(itens[5].texto, L"Sair");
  EXPECT_EQ(itens[5].id, 2u);

  // Up from nothing chosen lands on the last item, "Sair".
  PostMessageW(menu, WM_KEYDOWN, VK_UP, 0);
  PostMessageW(menu, WM_KEYDOWN, VK_RETURN, 0);
  EXPECT_TRUE(testkit::waitFor([&] { return icone.terminou.load(); }, kLimite)) << "Sair ends the icon";
  EXPECT_FALSE(IsWindow(icone.janela));
  EXPECT_EQ(icone.aberturas, 0);
}

TEST(BandejaWindows, ClosingItsWindowRemovesTheIconAndEndsTheLoop) {
  IconeRodando icone;
  ASSERT_EQ(icone.erroInicio, "");
  PostMessageW(icone.janela, WM_CLOSE, 0, 0);
  EXPECT_TRUE(testkit::waitFor([&] { return icone.terminou.load(); }, kLimite));
}

TEST(RegistroDoIcone, TextsAreCutToWhatTheirFieldsShow) {
  platform::win::notifyIconData nid{};
  platform::win::setInfo(nid, {std::string(100, 't'), std::string(300, 'x'), platform::SimboloBalao::Erro});
  EXPECT_EQ(std::wstring(nid.InfoTitle), std::wstring(62, L't'));
  EXPECT_EQ(std::wstring(nid.Info), std::wstring(254, L'x'));
  EXPECT_EQ(nid.InfoFlags, static_cast<DWORD>(NIIF_ERROR));
  platform::win::setInfo(nid, {"Backup concluído", "A rotina terminou.", platform::SimboloBalao::Info});
  EXPECT_EQ(std::wstring(nid.InfoTitle), L"Backup conclu\u00eddo") << "a shorter text leaves nothing of the longer one";
  EXPECT_EQ(std::wstring(nid.Info), L"A rotina terminou.");
  EXPECT_EQ(nid.InfoFlags, static_cast<DWORD>(NIIF_INFO));

  platform::win::setTip(nid, std::string(127, 'd'));
  EXPECT_EQ(std::wstring(nid.Tip), std::wstring(127, L'd')) << "127 characters and the terminator fit";
  platform::win::setTip(nid, std::string("com\0zero", 8));
  EXPECT_EQ(std::wstring(nid.Tip), std::wstring(127, L'd')) << "a text with a zero character changes nothing";
  platform::win::setTip(nid, std::string(200, 'e'));
  EXPECT_EQ(std::wstring(nid.Tip), std::wstring(127, L'e')) << "never past the field";
}

}  // namespace
}  // namespace velmarin::tray
