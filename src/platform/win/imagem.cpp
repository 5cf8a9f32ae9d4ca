// PNG and GIF through the Windows Imaging Component: every frame converted to 32-bit
// pixels with their alpha (a GIF's transparent palette entry comes out with alpha 0),
// and a GIF frame's place, delay and disposal read from its metadata.

#include "platform/imagem.h"

#include <wincodec.h>
#include <wrl/client.h>

#include "platform/win/win32.h"

namespace velmarin::platform {
namespace {

using Microsoft::WRL::ComPtr;

// COM on this thread for the length of a decoding; a thread where COM already runs in
// another mode still works, and is left as it was.
class Com {
 public:
  Com() : hr_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  ~Com() {
    if (SUCCEEDED(hr_)) CoUninitialize();
  }
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;

 private:
  HRESULT hr_;
};

base::Error falha(std::string_view what, HRESULT hr) {
  return win::systemError(std::string("decodificar imagem: ") + std::string(what), static_cast<DWORD>(hr));
}

// The decoder of the file in memory; `bytes` must outlive it.
base::Result<ComPtr<IWICBitmapDecoder>> decodificador(std::string_view bytes) {
  ComPtr<IWICImagingFactory> fabrica;
  HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&fabrica));
  if (FAILED(hr)) return base::fail(falha("WIC", hr));
  ComPtr<IWICStream> stream;
  if (FAILED(hr = fabrica->CreateStream(&stream))) return base::fail(falha("stream", hr));
  hr = stream->InitializeFromMemory(reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data())),
                                    static_cast<DWORD>(bytes.size()));
  if (FAILED(hr)) return base::fail(falha("stream", hr));
  ComPtr<IWICBitmapDecoder> dec;
  hr = fabrica->CreateDecoderFromStream(stream.Get(), nullptr, WICDecodeMetadataCacheOnLoad, &dec);
  if (FAILED(hr)) return base::fail(falha("formato", hr));
  return dec;
}

// The frame's pixels as red, green, blue, alpha, not premultiplied.
base::Result<Imagem> pixels(IWICBitmapSource* quadro) {
  ComPtr<IWICBitmapSource> bgra;
  HRESULT hr = WICConvertBitmapSource(GUID_WICPixelFormat32bppBGRA, quadro, &bgra);
  if (FAILED(hr)) return base::fail(falha("conversão", hr));
  UINT w = 0, h = 0;
  if (FAILED(hr = bgra->GetSize(&w, &h))) return base::fail(falha("tamanho", hr));
  Imagem img{.largura = static_cast<int>(w), .altura = static_cast<int>(h), .rgba = {}};
  img.rgba.resize(std::size_t{w} * h * 4);
  hr = bgra->CopyPixels(nullptr, w * 4, static_cast<UINT>(img.rgba.size()), img.rgba.data());
  if (FAILED(hr)) return base::fail(falha("pixels", hr));
  for (std::size_t p = 0; p < img.rgba.size(); p += 4) std::swap(img.rgba[p], img.rgba[p + 2]);
  return img;
}

// A number from the metadata, or `padrao` when the item is missing.
int numero(IWICMetadataQueryReader* leitor, const wchar_t* nome, int padrao) {
  PROPVARIANT v;
  PropVariantInit(&v);
  int out = padrao;
  if (SUCCEEDED(leitor->GetMetadataByName(nome, &v))) {
    if (v.vt == VT_UI1) out = v.bVal;
    if (v.vt == VT_UI2) out = v.uiVal;
  }
  PropVariantClear(&v);
  return out;
}

}  // namespace

base::Result<Imagem> DecodificarPNG(std::string_view bytes) {
  const Com com;
  VB_TRY_ASSIGN(ComPtr<IWICBitmapDecoder> dec, decodificador(bytes));
  GUID formato{};
  if (FAILED(dec->GetContainerFormat(&formato)) || formato != GUID_ContainerFormatPng) {
    return base::fail("decodificar PNG: não é um arquivo PNG");
  }
  ComPtr<IWICBitmapFrameDecode> quadro;
  if (HRESULT hr = dec->GetFrame(0, &quadro); FAILED(hr)) return base::fail(falha("quadro", hr));
  return pixels(quadro.Get());
}

base::Result<GIF> DecodificarGIF(std::string_view bytes) {
  const Com com;
  VB_TRY_ASSIGN(ComPtr<IWICBitmapDecoder> dec, decodificador(bytes));
  GUID formato{};
  if (FAILED(dec->GetContainerFormat(&formato)) || formato != GUID_ContainerFormatGif) {
    return base::fail("decodificar GIF: não é um arquivo GIF");
  }
  UINT n = 0;
  if (FAILED(dec->GetFrameCount(&n)) || n == 0) return base::fail("decodificar GIF: nenhum quadro");
  GIF out;
  ComPtr<IWICMetadataQueryReader> tela;
  if (HRESULT hr = dec->GetMetadataQueryReader(&tela); FAILED(hr)) return base::fail(falha("metadados", hr));
  out.largura = numero(tela.Get(), L"/logscrdesc/Width", 0);
  out.altura = numero(tela.Get(), L"/logscrdesc/Height", 0);
  for (UINT i = 0; i < n; ++i) {
    ComPtr<IWICBitmapFrameDecode> quadro;
    if (HRESULT hr = dec->GetFrame(i, &quadro); FAILED(hr)) return base::fail(falha("quadro", hr));
    ComPtr<IWICMetadataQueryReader> meta;
    if (HRESULT hr = quadro->GetMetadataQueryReader(&meta); FAILED(hr)) return base::fail(falha("metadados", hr));
    VB_TRY_ASSIGN(Imagem img, pixels(quadro.Get()));
    out.quadros.push_back(QuadroGIF{.x = numero(meta.Get(), L"/imgdesc/Left", 0),
                                    .y = numero(meta.Get(), L"/imgdesc/Top", 0),
                                    .imagem = std::move(img),
                                    .atraso = numero(meta.Get(), L"/grctlext/Delay", 0),
                                    .disposicao = numero(meta.Get(), L"/grctlext/Disposal", 0)});
  }
  return out;
}

}  // namespace velmarin::platform
