// PNG through libpng's simplified reader; GIF through giflib, which reads every frame
// with its graphics-control block.

#include "platform/imagem.h"

#include <gif_lib.h>
#include <png.h>

#include <cstring>
#include <memory>

namespace velmarin::platform {
namespace {

// giflib reads through a callback; this is where it reads from.
struct Leitor {
  std::string_view bytes;
  std::size_t pos = 0;
};

int lerMemoria(GifFileType* gif, GifByteType* destino, int quanto) {
  auto* leitor = static_cast<Leitor*>(gif->UserData);
  // giflib may ask for more than is left, so the count is cut to the remainder and reaches 0 at
  // the end. pos therefore never passes the size, and the subtraction cannot wrap.
  const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(quanto), leitor->bytes.size() - leitor->pos);
  std::memcpy(destino, leitor->bytes.data() + leitor->pos, n);
  leitor->pos += n;
  return static_cast<int>(n);
}

struct FecharGIF {
  void operator()(GifFileType* gif) const {
    int erro = 0;
    DGifCloseFile(gif, &erro);
  }
};

base::Error erroGIF(int codigo) {
  const char* texto = GifErrorString(codigo);
  return base::Error(std::string("decodificar GIF: ") + (texto != nullptr ? texto : "erro desconhecido"));
}

}  // namespace

base::Result<Imagem> DecodificarPNG(std::string_view bytes) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&png, bytes.data(), bytes.size()) == 0) {
    return base::fail(std::string("decodificar PNG: ") + png.message);
  }
  // Set only once the header is read and before PNG_IMAGE_SIZE, which depends on it. libpng then
  // converts whatever the file holds to four bytes a pixel, so a 10x5 image needs 200 bytes.
  png.format = PNG_FORMAT_RGBA;
  Imagem img{.largura = static_cast<int>(png.width), .altura = static_cast<int>(png.height), .rgba = {}};
  img.rgba.resize(PNG_IMAGE_SIZE(png));
  if (png_image_finish_read(&png, nullptr, img.rgba.data(), 0, nullptr) == 0) {
    const std::string motivo = png.message;
    png_image_free(&png);
    return base::fail("decodificar PNG: " + motivo);
  }
  return img;
}

base::Result<GIF> DecodificarGIF(std::string_view bytes) {
  Leitor leitor{bytes};
  int erro = 0;
  // gif keeps a pointer to leitor, which is declared first and so outlives it. The deleter does
  // not run when opening fails and the pointer is null.
  std::unique_ptr<GifFileType, FecharGIF> gif(DGifOpen(&leitor, lerMemoria, &erro));
  if (!gif) return base::fail(erroGIF(erro));
  if (DGifSlurp(gif.get()) != GIF_OK) return base::fail(erroGIF(gif->Error));
  if (gif->ImageCount < 1) return base::fail("decodificar GIF: nenhum quadro");

  GIF out{.largura = gif->SWidth, .altura = gif->SHeight, .quadros = {}};
  for (int i = 0; i < gif->ImageCount; ++i) {
    const SavedImage& salvo = gif->SavedImages[i];
    const GifImageDesc& desc = salvo.ImageDesc;
    // A frame without a graphics-control block leaves these defaults untouched, since the call
    // below then fails without writing to gcb; its result can be ignored for that reason.
    GraphicsControlBlock gcb{.DisposalMode = DISPOSAL_UNSPECIFIED,
                             .UserInputFlag = false,
                             .DelayTime = 0,
                             .TransparentColor = NO_TRANSPARENT_COLOR};
    DGifSavedExtensionToGCB(gif.get(), i, &gcb);
    // A frame's own palette wins over the file's shared one; either may be absent.
    const ColorMapObject* paleta = desc.ColorMap != nullptr ? desc.ColorMap : gif->SColorMap;
    if (paleta == nullptr) return base::fail("decodificar GIF: quadro sem paleta");

    // Each frame keeps its own rectangle and offset within the canvas. Nothing is composed here,
    // so the delay (in hundredths of a second) and the disposal mode are passed on for the caller
    // to apply.
    QuadroGIF q{.x = desc.Left,
                .y = desc.Top,
                .imagem = {desc.Width, desc.Height, {}},
                .atraso = gcb.DelayTime,
                .disposicao = gcb.DisposalMode};
    const std::size_t pixels = static_cast<std::size_t>(desc.Width) * static_cast<std::size_t>(desc.Height);
    q.imagem.rgba.resize(pixels * 4);
    for (std::size_t p = 0; p < pixels; ++p) {
      const int indice = salvo.RasterBits[p];
      // NO_TRANSPARENT_COLOR is -1, which no index matches. An index past the palette is skipped
      // too, so Colors is not read out of bounds.
      if (indice == gcb.TransparentColor || indice >= paleta->ColorCount) continue;  // stays (0, 0, 0, 0)
      const GifColorType& cor = paleta->Colors[indice];
      // Four bytes a pixel: pixel 3 fills bytes 12 to 15.
      std::uint8_t* px = &q.imagem.rgba[p * 4];
      px[0] = cor.Red;
      px[1] = cor.Green;
      px[2] = cor.Blue;
      px[3] = 255;
    }
    out.quadros.push_back(std::move(q));
  }
  return out;
}

}  // namespace velmarin::platform
