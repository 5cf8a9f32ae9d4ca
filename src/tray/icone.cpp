/*
 * Builds the icon files and loads them for the tray. Embedded pictures are decoded to RGBA, scaled
 * by resize to each size in kTamanhos and packed by encodeICO, whose offsets rely on dibIcon
 * writing exactly tamanhoBloco bytes. The GIF joins the same route once comporQuadros has turned
 * its partial frames into full canvases. loadIcons drives both, writing each file before loading
 * it back; it insists on the still pictures but can do without the animation.
 */
#include "tray/icone.h"

#include <cerrno>
#include <cstdio>
#include <memory>

#include "base/text.h"
#include "platform/file.h"
#include "platform/folders.h"
#include "tray_icons.h"

namespace velmarin::tray {
namespace {

constexpr std::string_view kGIF = "icons/nuvem_sincronizando.gif";
constexpr std::chrono::milliseconds kDelaySemValor{100};
constexpr std::chrono::milliseconds kDelayMinimo{40};

// The still picture of each state key.
constexpr std::pair<std::string_view, std::string_view> kEstados[] = {
    {kIdle, "icons/nuvem_azul.png"},      // iconBlue
    {kRunning, "icons/nuvem_verde.png"},  // iconGreen
    {kError, "icons/nuvem_erro.png"},     // iconYellow
};

// Icon files are little-endian; writing byte by byte gives that order on any host.
void u16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}

void u32(std::string& out, std::uint32_t v) {
  u16(out, v & 0xFFFF);
  u16(out, v >> 16);
}

// Each mask row has one bit per pixel and is padded to 32 bits: a width of 16 takes 1 word, a
// width of 40 takes 2.
std::uint32_t palavrasMascara(int largura) { return (static_cast<std::uint32_t>(largura) + 31) / 32; }

std::uint32_t tamanhoBloco(const Imagem& img) {
  const auto w = static_cast<std::uint32_t>(img.largura);
  const auto h = static_cast<std::uint32_t>(img.altura);
  // The header, then for each row one word per pixel plus the mask words: 16 x 16 gives 40 + 4 *
  // 16 * (16 + 1) = 1128 bytes. encodeICO computes offsets from this before any block exists, so a
  // change in dibIcon's layout must be made here too.
  return 40 + 4 * h * (w + palavrasMascara(img.largura));
}

std::optional<std::string_view> embutido(std::string_view nome) {
  const auto& arvore = tray_icons();
  auto it = arvore.find(nome);
  if (it == arvore.end()) return std::nullopt;
  return it->second.bytes;
}

std::string icoDasTelas(const Imagem& tela) {
  std::vector<Imagem> tamanhos;
  for (int n : kTamanhos) tamanhos.push_back(resize(tela, n));
  return encodeICO(tamanhos);
}

// "src" over "dst", both not premultiplied.
void sobre(std::uint8_t* dst, const std::uint8_t* src) {
  const unsigned sa = src[3];
  if (sa == 0) return;
  if (sa == 255) {
    std::copy(src, src + 4, dst);
    return;
  }
  // What still shows of the pixel below. With alpha 128 over an opaque pixel, da is 127 and oa
  // 255, so colour 200 over 100 gives (200 * 128 + 100 * 127) / 255 = 150. oa cannot be 0, since
  // sa is above 0 here.
  const unsigned da = dst[3] * (255 - sa) / 255;
  const unsigned oa = sa + da;
  for (int c = 0; c < 3; ++c) dst[c] = static_cast<std::uint8_t>((src[c] * sa + dst[c] * da) / oa);
  dst[3] = static_cast<std::uint8_t>(oa);
}

// Runs `f(canvas pixel, frame pixel)` over the part of the frame inside the canvas.
template <typename F>
void sobreposicao(Imagem& tela, const platform::QuadroGIF& q, F f) {
  for (int y = 0; y < q.imagem.altura; ++y) {
    const int ty = q.y + y;
    // A frame may reach beyond the canvas; the pixels outside are skipped, since their index would
    // fall on another row or outside the buffer.
    if (ty < 0 || ty >= tela.altura) continue;
    for (int x = 0; x < q.imagem.largura; ++x) {
      const int tx = q.x + x;
      if (tx < 0 || tx >= tela.largura) continue;
      f(&tela.rgba[(static_cast<std::size_t>(ty) * tela.largura + tx) * 4],
        &q.imagem.rgba[(static_cast<std::size_t>(y) * q.imagem.largura + x) * 4]);
    }
  }
}

}  // namespace

Imagem resize(const Imagem& fonte, int n) {
  Imagem out{.largura = n, .altura = n, .rgba = std::vector<std::uint8_t>(static_cast<std::size_t>(n) * n * 4)};
  const std::int64_t W = fonte.largura;
  const std::int64_t H = fonte.altura;
  for (std::int64_t y = 0; y < n; ++y) {
    for (std::int64_t x = 0; x < n; ++x) {
      std::uint64_t somaA = 0, somaR = 0, somaG = 0, somaB = 0, N = 0;
      // Both bounds use the same integer division, so neighbouring boxes meet without gap or
      // overlap: scaling 40 to 16, pixel 0 takes source rows 0 and 1, pixel 1 takes rows 2 to 4.
      for (std::int64_t sy = y * H / n; sy < (y + 1) * H / n; ++sy) {
        for (std::int64_t sx = x * W / n; sx < (x + 1) * W / n; ++sx) {
          const std::uint8_t* p = &fonte.rgba[static_cast<std::size_t>((sy * W + sx) * 4)];
          somaA += p[3];
          somaR += std::uint64_t{p[0]} * p[3];
          somaG += std::uint64_t{p[1]} * p[3];
          somaB += std::uint64_t{p[2]} * p[3];
          ++N;
        }
      }
      // The pixel keeps its initial zeros, fully transparent, when its box holds no source pixel
      // or only transparent ones; both divisors below are then nonzero.
      if (N == 0 || somaA == 0) continue;
      std::uint8_t* q = &out.rgba[static_cast<std::size_t>((y * n + x) * 4)];
      // Colours are divided by the alpha sum, alpha by the pixel count: one opaque red pixel
      // beside one transparent pixel gives red 255 with alpha 127.
      q[0] = static_cast<std::uint8_t>(somaR / somaA);
      q[1] = static_cast<std::uint8_t>(somaG / somaA);
      q[2] = static_cast<std::uint8_t>(somaB / somaA);
      q[3] = static_cast<std::uint8_t>(somaA / N);
    }
  }
  return out;
}

std::string dibIcon(const Imagem& img) {
  const auto w = static_cast<std::uint32_t>(img.largura);
  const auto h = static_cast<std::uint32_t>(img.altura);
  std::string out;
  out.reserve(tamanhoBloco(img));
  u32(out, 40);
  u32(out, w);
  // The header's height counts the colour rows and the mask rows together, so a 16-pixel picture
  // states 32.
  u32(out, 2 * h);
  u16(out, 1);
  u16(out, 32);
  u32(out, 0);
  u32(out, 4 * h * (w + palavrasMascara(img.largura)));
  out.append(16, '\0');
  // `linha` is unsigned, so the test comes before the decrement; a `>= 0` condition would never
  // end the loop.
  for (std::uint32_t linha = h; linha-- > 0;) {
    const std::uint8_t* p = &img.rgba[static_cast<std::size_t>(linha) * w * 4];
    for (std::uint32_t x = 0; x < w; ++x, p += 4) {
      out += static_cast<char>(p[2]);
      out += static_cast<char>(p[1]);
      out += static_cast<char>(p[0]);
      out += static_cast<char>(p[3]);
    }
  }
  out.append(static_cast<std::size_t>(4) * palavrasMascara(img.largura) * h, '\0');
  return out;
}

std::string encodeICO(const std::vector<Imagem>& imagens) {
  std::string out;
  u16(out, 0);
  u16(out, 1);
  u16(out, static_cast<std::uint32_t>(imagens.size()));
  // The first block follows the 6-byte file header and one 16-byte entry per picture: six pictures
  // put it at 6 + 96 = 102.
  std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(imagens.size());
  for (const Imagem& img : imagens) {
    // One byte holds the side, and the format reads 0 as 256, which is what the mask gives for
    // 256.
    out += static_cast<char>(img.largura & 0xFF);
    out += static_cast<char>(img.altura & 0xFF);
    out += '\0';
    out += '\0';
    u16(out, 1);
    u16(out, 32);
    u32(out, tamanhoBloco(img));
    u32(out, offset);
    offset += tamanhoBloco(img);
  }
  for (const Imagem& img : imagens) out += dibIcon(img);
  return out;
}

std::optional<std::string> icoDePNG(std::string_view png) {
  base::Result<Imagem> img = platform::DecodificarPNG(png);
  if (!img) return std::nullopt;
  return icoDasTelas(*img);
}

std::optional<std::string> cloudICO(std::string_view nome) {
  const std::optional<std::string_view> png = embutido(nome);
  if (!png) return std::nullopt;
  return icoDePNG(*png);
}

Quadros comporQuadros(const platform::GIF& gif) {
  Quadros out;
  Imagem tela{.largura = gif.largura,
              .altura = gif.altura,
              .rgba = std::vector<std::uint8_t>(static_cast<std::size_t>(gif.largura) * gif.altura * 4)};
  for (const platform::QuadroGIF& q : gif.quadros) {
    std::optional<Imagem> anterior;
    // Disposal 3 brings back the canvas from before this frame, so the copy must be taken before
    // drawing. Disposal 2 instead clears the frame's whole rectangle, after the canvas has been
    // stored.
    if (q.disposicao == 3) anterior = tela;
    sobreposicao(tela, q, [](std::uint8_t* dst, const std::uint8_t* src) { sobre(dst, src); });
    out.telas.push_back(tela);
    // GIF delays count hundredths of a second: 3 becomes 30 ms and is then raised to 40, while 12
    // stays at 120 ms.
    const std::chrono::milliseconds delay = q.atraso > 0 ? std::chrono::milliseconds(q.atraso * 10) : kDelaySemValor;
    out.delays.push_back(std::max(delay, kDelayMinimo));
    if (q.disposicao == 2) {
      sobreposicao(tela, q, [](std::uint8_t* dst, const std::uint8_t*) { std::fill(dst, dst + 4, 0); });
    } else if (anterior) {
      tela = std::move(*anterior);
    }
  }
  return out;
}

base::Result<Animacao> syncFrames() {
  const std::optional<std::string_view> bytes = embutido(kGIF);
  if (!bytes) return base::fail("animação não embutida: " + std::string(kGIF));
  VB_TRY_ASSIGN(const platform::GIF gif, platform::DecodificarGIF(*bytes));
  Quadros quadros = comporQuadros(gif);
  Animacao out{.icos = {}, .delays = std::move(quadros.delays)};
  for (const Imagem& tela : quadros.telas) out.icos.push_back(icoDasTelas(tela));
  return out;
}

std::filesystem::path pastaIcones() { return platform::PrivateTempDir() / "velmarin-backup-icones"; }

base::Result<Figuras> loadIcons(const std::filesystem::path& pasta) {
  VB_TRY(platform::MakeFolders(pasta));
  Figuras out;
  for (const auto& [chave, nome] : kEstados) {
    // A picture that cannot be read gives an empty file, which then fails to load.
    const std::filesystem::path arquivo = pasta / (std::string(chave) + ".ico");
    VB_TRY(platform::WriteFile(arquivo, cloudICO(nome).value_or("")));
    VB_TRY_ASSIGN(platform::Icone icone, platform::CarregarIcone(arquivo));
    out.icons.emplace(std::string(chave), std::move(icone));
  }

  base::Result<Animacao> animacao = syncFrames();
  if (!animacao) return out;  // no animation: the running state shows its still picture
  for (std::size_t i = 0; i < animacao->icos.size(); ++i) {
    char nome[32];
    std::snprintf(nome, sizeof nome, "sync_%02zu.ico", i);
    const std::filesystem::path arquivo = pasta / nome;
    if (!platform::WriteFile(arquivo, animacao->icos[i])) break;
    base::Result<platform::Icone> icone = platform::CarregarIcone(arquivo);
    if (!icone) {
      // Both lists are emptied together because the animation uses one index for both. Empty
      // frames also make decidir choose the still running picture.
      out.frames.clear();
      out.delays.clear();
      break;
    }
    out.frames.push_back(std::move(*icone));
    out.delays.push_back(animacao->delays[i]);
  }
  return out;
}

}  // namespace velmarin::tray
