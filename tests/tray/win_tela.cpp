/*
 * Takes pictures through GDI and compares them pixel by pixel. `Superficie` holds an in-memory
 * bitmap; `capturarTela` copies the screen into one, and `moldeDoIcone` draws the same icon on a
 * black and a white one and keeps the pixels on which both agree. `procurar` then slides that set
 * over a capture, and `mostraEm` decides for each position. Pixels from both sources pass through
 * `Superficie::tela`, so they share one format and can be compared directly.
 */
#include "win_tela.h"

#include <cstdlib>
#include <fstream>

namespace velmarin::tray {
namespace {

// A 32-bit drawing surface whose pixels the program reads directly.
class Superficie {
 public:
  Superficie(int largura, int altura) : largura_(largura), altura_(altura) {
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = largura;
    info.bmiHeader.biHeight = -altura;  // top down
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    dc_ = CreateCompatibleDC(nullptr);
    bitmap_ = CreateDIBSection(dc_, &info, DIB_RGB_COLORS, &bits_, nullptr, 0);
    // Set only when both the context and the bitmap exist, so a non-null `antigo_` also serves as
    // the mark of a usable surface in `valida()`.
    if (dc_ != nullptr && bitmap_ != nullptr) antigo_ = SelectObject(dc_, bitmap_);
  }
  ~Superficie() {
    // GDI does not delete a bitmap that is still selected into a context, so the former one goes
    // back first.
    if (antigo_ != nullptr) SelectObject(dc_, antigo_);
    if (bitmap_ != nullptr) DeleteObject(bitmap_);
    if (dc_ != nullptr) DeleteDC(dc_);
  }
  Superficie(const Superficie&) = delete;
  Superficie& operator=(const Superficie&) = delete;

  [[nodiscard]] bool valida() const { return antigo_ != nullptr; }
  [[nodiscard]] HDC dc() const { return dc_; }
  void preencher(COLORREF cor) {
    RECT r{0, 0, largura_, altura_};
    HBRUSH pincel = CreateSolidBrush(cor);
    FillRect(dc_, &r, pincel);
    DeleteObject(pincel);
  }
  [[nodiscard]] Tela tela() const {
    // GDI may batch drawing calls; without the flush, `bits_` could be read before they have
    // landed.
    GdiFlush();
    const auto* p = static_cast<const std::uint32_t*>(bits_);
    Tela t{largura_, altura_, {}};
    t.pixels.reserve(static_cast<size_t>(largura_) * altura_);
    // The top byte carries no colour and may differ between equal colours, so it is cleared. Rows
    // of 32-bit pixels have no padding, which lets one index run through the whole picture.
    for (size_t i = 0; i < static_cast<size_t>(largura_) * altura_; ++i) t.pixels.push_back(p[i] & 0xFFFFFFu);
    return t;
  }

 private:
  int largura_;
  int altura_;
  HDC dc_ = nullptr;
  HBITMAP bitmap_ = nullptr;
  HGDIOBJ antigo_ = nullptr;
  void* bits_ = nullptr;
};

bool parecidas(std::uint32_t a, std::uint32_t b) {
  constexpr int kFolga = 8;  // rounding of the blend on either side
  // Each colour byte is compared alone: 0x102030 and 0x182030 differ by 8 in red and match, while
  // 0x192030 differs by 9 and does not.
  for (int desloc : {0, 8, 16}) {
    if (std::abs(static_cast<int>((a >> desloc) & 0xFF) - static_cast<int>((b >> desloc) & 0xFF)) > kFolga)
      return false;
  }
  return true;
}

}  // namespace

Tela capturarTela() {
  int largura = GetSystemMetrics(SM_CXSCREEN);
  int altura = GetSystemMetrics(SM_CYSCREEN);
  Superficie destino(largura, altura);
  HDC tela = GetDC(nullptr);
  bool copiou = destino.valida() && tela != nullptr &&
                BitBlt(destino.dc(), 0, 0, largura, altura, tela, 0, 0, SRCCOPY | CAPTUREBLT) != 0;
  if (tela != nullptr) ReleaseDC(nullptr, tela);
  return copiou ? destino.tela() : Tela{};
}

bool salvarBMP(const Tela& tela, const std::filesystem::path& arquivo) {
  BITMAPINFOHEADER info{};
  info.biSize = sizeof info;
  info.biWidth = tela.largura;
  info.biHeight = -tela.altura;  // top down, as captured
  info.biPlanes = 1;
  info.biBitCount = 32;
  info.biCompression = BI_RGB;
  const auto dados = static_cast<DWORD>(tela.pixels.size() * sizeof(std::uint32_t));
  BITMAPFILEHEADER cabecalho{};
  cabecalho.bfType = 0x4D42;  // "BM"
  cabecalho.bfOffBits = sizeof cabecalho + sizeof info;
  cabecalho.bfSize = cabecalho.bfOffBits + dados;
  std::ofstream out(arquivo, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(&cabecalho), sizeof cabecalho);
  out.write(reinterpret_cast<const char*>(&info), sizeof info);
  out.write(reinterpret_cast<const char*>(tela.pixels.data()), dados);
  // A failed open or write leaves the stream in a failed state, so this one check covers every
  // step above.
  return static_cast<bool>(out.flush());
}

Molde moldeDoIcone(HICON icone, int lado) {
  Superficie preto(lado, lado);
  Superficie branco(lado, lado);
  if (!preto.valida() || !branco.valida()) return {};
  preto.preencher(RGB(0, 0, 0));
  branco.preencher(RGB(255, 255, 255));
  if (!DrawIconEx(preto.dc(), 0, 0, icone, lado, lado, 0, nullptr, DI_NORMAL) ||
      !DrawIconEx(branco.dc(), 0, 0, icone, lado, lado, 0, nullptr, DI_NORMAL)) {
    return {};
  }
  Tela sobrePreto = preto.tela();
  Tela sobreBranco = branco.tela();
  Molde molde{.lado = lado, .pontos = {}};
  for (int y = 0; y < lado; ++y) {
    for (int x = 0; x < lado; ++x) {
      // An opaque red gives 0xFF0000 on both surfaces and is kept. A fully transparent pixel gives
      // 0x000000 and 0xFFFFFF and is dropped.
      if (sobrePreto.em(x, y) == sobreBranco.em(x, y)) molde.pontos.push_back({x, y, sobrePreto.em(x, y)});
    }
  }
  return molde;
}

bool mostraEm(const Tela& tela, const Molde& molde, int x, int y) {
  // `Tela::em` checks no bounds, so the whole square must fit first: with a width of 1920 and
  // `lado` 16, the last valid `x` is 1904.
  if (x < 0 || y < 0 || x + molde.lado > tela.largura || y + molde.lado > tela.altura) return false;
  for (const auto& p : molde.pontos) {
    if (!parecidas(tela.em(x + p.x, y + p.y), p.cor)) return false;
  }
  // Without points the loop rejects nothing, and an empty picture would match everywhere.
  return !molde.pontos.empty();
}

std::optional<POINT> procurar(const Tela& tela, const Molde& molde) {
  for (int y = 0; y + molde.lado <= tela.altura; ++y) {
    for (int x = 0; x + molde.lado <= tela.largura; ++x) {
      if (mostraEm(tela, molde, x, y)) return POINT{x, y};
    }
  }
  return std::nullopt;
}

}  // namespace velmarin::tray
