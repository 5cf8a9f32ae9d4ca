// The icon in the Windows notification area: a hidden window of its own receives the
// icon's mouse messages and the taskbar's re-creation, and one kept shell record is
// reused for every Shell_NotifyIconW call, under one lock, from whichever thread
// changes the icon.

#include <windows.h>
// shellapi.h needs windows.h first.
#include <shellapi.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/bandeja.h"
#include "platform/win/bandeja/registro.h"
#include "platform/win/win32.h"

namespace velmarin::platform {
namespace {

constexpr UINT kWmTray = WM_USER + 1;
constexpr UINT kFlagsAdicionar = NIF_MESSAGE | NIF_ICON | NIF_TIP;
constexpr const wchar_t* kClasse = L"VelmarinBackupTray";
constexpr const wchar_t* kTitulo = L"Velmarin Backup";
constexpr UINT kCmdStatus = 1;
constexpr UINT kCmdSair = 2;
constexpr UINT kCmdAbrir = 3;

using win::notifyIconData;
using win::setInfo;
using win::setTip;
using win::shellNotify;

// The panel window, by its exact title: the first top-level window so named that is not
// the icon's own hidden one.
BOOL CALLBACK enumWindowsProc(HWND janela, LPARAM encontrada) {
  wchar_t classe[64] = {};
  GetClassNameW(janela, classe, 64);
  if (std::wstring_view(classe) == kClasse) return TRUE;
  wchar_t titulo[256] = {};
  GetWindowTextW(janela, titulo, 256);
  if (std::wstring_view(titulo) != kTitulo) return TRUE;
  *reinterpret_cast<HWND*>(encontrada) = janela;
  return FALSE;
}

bool focusPanel() {
  HWND encontrada = nullptr;
  // Stopping at a match makes EnumWindows itself return FALSE, so the handle, not that result,
  // tells whether the panel was found.
  EnumWindows(enumWindowsProc, reinterpret_cast<LPARAM>(&encontrada));
  if (encontrada == nullptr) return false;
  ShowWindow(encontrada, SW_RESTORE);
  SetForegroundWindow(encontrada);
  return true;
}

class IconeWin;
// The icon now shown; the window procedure finds it here, and nothing once it is removed.
std::atomic<IconeWin*> atual = nullptr;

class IconeWin : public Bandeja {
 public:
  explicit IconeWin(Opcoes opcoes) : op_(std::move(opcoes)) {}
  IconeWin(const IconeWin&) = delete;
  IconeWin& operator=(const IconeWin&) = delete;

  ~IconeWin() override {
    // This comes first because it empties `atual`: the WM_DESTROY sent by DestroyWindow then finds
    // no object. The class goes last, since Windows will not unregister it while a window of it
    // exists.
    remove();
    if (hwnd_ != nullptr) DestroyWindow(hwnd_);
    UnregisterClassW(kClasse, GetModuleHandleW(nullptr));
  }

  // Must run on the thread that later calls loop(), because a window's messages go to the queue of
  // the thread that created it. On failure MostrarBandeja drops the object, and the destructor
  // undoes the steps already taken.
  base::Result<> start() {
    atual = this;
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = wndProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    wc.lpszClassName = kClasse;
    if (RegisterClassExW(&wc) == 0) return base::fail(win::lastError("RegisterClassExW"));
    hwnd_ = CreateWindowExW(0, kClasse, kTitulo, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                            CW_USEDEFAULT, nullptr, nullptr, wc.hInstance, nullptr);
    if (hwnd_ == nullptr) return base::fail(win::lastError("CreateWindowExW"));
    ShowWindow(hwnd_, SW_HIDE);
    // The shell broadcasts this to top-level windows when it makes a new taskbar; a message-only
    // window would miss it, hence an ordinary hidden one.
    wmTask_ = RegisterWindowMessageW(L"TaskbarCreated");

    std::lock_guard lock(mu_);
    nid_ = {};
    nid_.ID = 1;
    nid_.Flags = kFlagsAdicionar;
    nid_.Wnd = hwnd_;
    nid_.CallbackMessage = kWmTray;
    nid_.Icon = static_cast<HICON>(const_cast<void*>(op_.figura.handle));
    setTip(nid_, op_.dica);
    return shellNotify(NIM_ADD, nid_);
  }

  void alterar(const Alteracao& a) override {
    std::lock_guard lock(mu_);
    // Starting from zero, only the parts present in `a` are sent and the shell keeps the rest. The
    // record itself still holds the latest tip and icon for a later re-adding.
    nid_.Flags = 0;
    if (a.dica) {
      setTip(nid_, *a.dica);
      nid_.Flags |= NIF_TIP;
    }
    if (a.figura != nullptr) {
      nid_.Icon = static_cast<HICON>(const_cast<void*>(a.figura->handle));
      nid_.Flags |= NIF_ICON;
    }
    if (a.balao) {
      setInfo(nid_, *a.balao);
      nid_.Flags |= NIF_INFO;
    }
    static_cast<void>(shellNotify(NIM_MODIFY, nid_));  // the next change tries again
  }

  void loop(const base::Context& fim) override {
    const base::Context aberto = fim.withCancel();
    // The end of `fim` closes the window from outside, which ends the loop.
    std::jthread vigia([this, aberto] {
      while (!aberto.wait_for(std::chrono::hours(24))) {
      }
      // This runs on another thread, so the message is posted: the window's own thread takes it
      // from its queue, and wndProc answers with WM_QUIT.
      PostMessageW(hwnd_, WM_CLOSE, 0, 0);
    });
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    // After "Sair" the loop ends while `vigia` is still waiting; without this, its join at the end
    // of the scope would block until `fim` ended.
    aberto.cancel();
  }

 private:
  static LRESULT CALLBACK wndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    IconeWin* app = atual;
    if (app != nullptr && msg == kWmTray) {
      if (lParam == WM_LBUTTONUP) {
        app->requestOpen();
        return 0;
      }
      if (lParam == WM_RBUTTONUP) {
        app->showMenu();
        return 0;
      }
    }
    if (app != nullptr && msg == app->wmTask_) {
      {
        // The lock is released before `recriada` runs, so that callback may call alterar, which
        // takes the same non-recursive mutex.
        std::lock_guard lock(app->mu_);
        // alterar leaves only its last change in Flags, so the full set is restored. NIF_INFO is
        // not in it, so an old balloon is not shown again.
        app->nid_.Flags = kFlagsAdicionar;
        static_cast<void>(shellNotify(NIM_ADD, app->nid_));  // the next change tries again
      }
      if (app->op_.recriada) app->op_.recriada();
      return 0;
    }
    // WM_CLOSE stops here without destroying the window, which is left to the destructor;
    // WM_DESTROY arrives when "Sair" destroys it directly.
    if (msg == WM_DESTROY || msg == WM_CLOSE) {
      if (app != nullptr) app->remove();
      PostQuitMessage(0);
      return 0;
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
  }

  void requestOpen() {
    if (focusPanel()) return;
    if (op_.abrir) op_.abrir();
  }

  void showMenu() {
    // Without a status callback, the tooltip given at creation is used, not one set later through
    // alterar.
    std::string status = op_.status ? op_.status() : op_.dica;
    std::string linha;
    // The status has to fit one menu line: "A\nB" becomes "A · B".
    for (char c : status) linha += c == '\n' ? std::string(" · ") : std::string(1, c);
    HMENU menu = CreatePopupMenu();
    if (menu == nullptr) return;
    appendItem(menu, kCmdAbrir, "Abrir", MF_STRING);
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    appendItem(menu, kCmdStatus, linha, MF_GRAYED);
    appendItem(menu, kCmdSair, op_.versao, MF_GRAYED);
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    appendItem(menu, kCmdSair, "Sair", MF_STRING);
    POINT cursor{};
    GetCursorPos(&cursor);
    // Unless its window is in the foreground, the menu would stay open when the user clicks
    // elsewhere; the WM_NULL posted afterwards completes this arrangement.
    SetForegroundWindow(hwnd_);
    // TPM_RETURNCMD hands back the chosen command, or 0 when the menu is dismissed, which matches
    // neither test below.
    const UINT cmd = static_cast<UINT>(TrackPopupMenu(
        menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_BOTTOMALIGN | TPM_RIGHTALIGN, cursor.x, cursor.y, 0, hwnd_, nullptr));
    PostMessageW(hwnd_, WM_NULL, 0, 0);
    if (cmd == kCmdSair) DestroyWindow(hwnd_);
    if (cmd == kCmdAbrir) requestOpen();
    DestroyMenu(menu);
  }

  static void appendItem(HMENU menu, UINT comando, const std::string& texto, UINT flags) {
    AppendMenuW(menu, flags, comando, win::widen(texto).c_str());
  }

  // Takes the icon off the notification area; harmless a second time.
  void remove() {
    std::lock_guard lock(mu_);
    static_cast<void>(shellNotify(NIM_DELETE, nid_));
    atual = nullptr;
  }

  Opcoes op_;
  HWND hwnd_ = nullptr;
  UINT wmTask_ = 0;
  std::mutex mu_;  // guards nid_
  notifyIconData nid_{};
};

}  // namespace

base::Result<std::unique_ptr<Bandeja>> MostrarBandeja(Bandeja::Opcoes opcoes) {
  auto icone = std::make_unique<IconeWin>(std::move(opcoes));
  VB_TRY(icone->start());
  return icone;
}

void MostrarErro(std::string_view texto) {
  MessageBoxW(nullptr, win::widen(texto).c_str(), kTitulo, MB_OK | MB_ICONERROR);
}

}  // namespace velmarin::platform
