/*
 * Reads and adjusts an X display over one Xlib connection, opened by the constructor, shared by
 * the methods and closed by the destructor. The window list gives positions and sizes, which the
 * colour count then uses to read pixels from the root window. The key mapping changes the server's
 * keyboard, so other programs on the display see it too. The methods hand the connection to Xlib
 * unchecked, so aberta() must have returned true first.
 */
#include "tela_x11.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <set>

namespace velmarin::paneltest {
namespace {
Display* dpy(void* d) { return static_cast<Display*>(d); }

// The window's title as the desktop shows it (_NET_WM_NAME, UTF-8), or "".
std::string titulo(Display* d, Window w) {
  Atom tipo = 0;
  int formato = 0;
  unsigned long n = 0, resto = 0;
  unsigned char* dados = nullptr;
  const Atom nome = XInternAtom(d, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  std::string out;
  // The length is in 32-bit units, so at most 4096 bytes of title are read. A window without the
  // property also gives Success, but with format 0, and so keeps the empty title.
  if (XGetWindowProperty(d, w, nome, 0, 1024, False, utf8, &tipo, &formato, &n, &resto, &dados) == Success &&
      dados != nullptr && formato == 8) {
    out.assign(reinterpret_cast<const char*>(dados), n);
  }
  if (dados != nullptr) XFree(dados);
  return out;
}
}  // namespace

Tela::Tela(const std::string& display) : d_(XOpenDisplay(display.c_str())) {}

Tela::~Tela() {
  if (d_ != nullptr) XCloseDisplay(dpy(d_));
}

std::vector<Janela> Tela::janelas() {
  std::vector<Janela> out;
  Display* d = dpy(d_);
  Window raiz = 0, pai = 0;
  Window* filhos = nullptr;
  unsigned n = 0;
  if (XQueryTree(d, DefaultRootWindow(d), &raiz, &pai, &filhos, &n) == 0) return out;
  for (unsigned i = 0; i < n; ++i) {
    XWindowAttributes a{};
    if (XGetWindowAttributes(d, filhos[i], &a) != 0 && a.map_state == IsViewable) {
      out.push_back(Janela{titulo(d, filhos[i]), a.x, a.y, a.width, a.height});
    }
  }
  if (filhos != nullptr) XFree(filhos);
  return out;
}

std::size_t Tela::cores(const Janela& j) {
  Display* d = dpy(d_);
  // Reading from the root captures what is on the screen there, including any window lying on top.
  XImage* img = XGetImage(d, DefaultRootWindow(d), j.x, j.y, static_cast<unsigned>(j.largura),
                          static_cast<unsigned>(j.altura), AllPlanes, ZPixmap);
  if (img == nullptr) return 0;
  std::set<unsigned long> vistas;
  // Every second pixel each way is enough: a 900x640 window takes 450 x 320 = 144000 reads.
  for (int y = 0; y < j.altura; y += 2) {
    for (int x = 0; x < j.largura; x += 2) vistas.insert(XGetPixel(img, x, y));
  }
  XDestroyImage(img);
  return vistas.size();
}

bool Tela::mapearTeclas(const std::vector<std::string>& simbolos) {
  Display* d = dpy(d_);
  int primeiro = 0, ultimo = 0, porCodigo = 0;
  XDisplayKeycodes(d, &primeiro, &ultimo);
  KeySym* mapa = XGetKeyboardMapping(d, static_cast<KeyCode>(primeiro), ultimo - primeiro + 1, &porCodigo);
  std::size_t proximo = 0;
  for (int codigo = ultimo; codigo >= primeiro && proximo < simbolos.size(); --codigo) {
    const KeySym* atual = mapa + (codigo - primeiro) * porCodigo;
    // Only codes with no symbol at all are taken, from the highest down, so existing keys keep
    // working. With codes from 8 and 7 symbols each, code 255 starts at entry 247 * 7 = 1729.
    if (std::any_of(atual, atual + porCodigo, [](KeySym k) { return k != NoSymbol; })) continue;
    KeySym novo = XStringToKeysym(simbolos[proximo++].c_str());
    if (novo == NoSymbol) break;
    XChangeKeyboardMapping(d, codigo, 1, &novo, 1);
  }
  XFree(mapa);
  // Waits until the server has handled the changes, so typing can start on return.
  XSync(d, False);
  return proximo == simbolos.size();
}

}  // namespace velmarin::paneltest
