// The Windows icon on the notification area of the desktop it runs on: added at start,
// a left click that brings an open panel forward or else asks for one, the re-adding when
// the taskbar comes back, and the end when its window is closed.

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "platform/bandeja.h"
#include "platform/win/bandeja/registro.h"
#include "testkit/testkit.h"
#include "tray/icone.h"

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
                                 .status = [] { return std::string("linha"); },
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
