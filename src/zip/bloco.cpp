#include "zip/bloco.h"

#include <algorithm>
#include <limits>
#include <string>

namespace velmarin::zip::detail {

namespace {

constexpr int kBitsJanelaCrua = -15;  // negative: raw Deflate, 32 KiB window
constexpr int kNivelMemoria = 8;
// zlib takes its sizes as uInt; pieces are far smaller, but the loops below
// never hand it more than this at once.
constexpr std::size_t kMaxPorChamada = 1u << 30;

base::Error erroZlib(const char* op, int codigo, const z_stream& z) {
  return base::Error(std::string("deflate: ") + op + ": " + (z.msg != nullptr ? z.msg : zError(codigo)));
}

Bytef* entradaZlib(const std::byte* p) { return reinterpret_cast<Bytef*>(const_cast<std::byte*>(p)); }

}  // namespace

Compressor::Compressor(int nivel)
    : iniciado_(deflateInit2(&z_, nivel, Z_DEFLATED, kBitsJanelaCrua, kNivelMemoria, Z_DEFAULT_STRATEGY)) {}

Compressor::~Compressor() {
  if (iniciado_ == Z_OK) deflateEnd(&z_);
}

base::Result<std::vector<std::byte>> Compressor::comprimir(std::span<const std::byte> entrada,
                                                           std::span<const std::byte> dicionario, bool ultimo) {
  if (iniciado_ != Z_OK) return base::fail(erroZlib("init", iniciado_, z_));
  if (const int r = deflateReset(&z_); r != Z_OK) return base::fail(erroZlib("reset", r, z_));
  if (!dicionario.empty()) {
    dicionario = dicionario.last(std::min(dicionario.size(), kJanela));
    const int r = deflateSetDictionary(&z_, entradaZlib(dicionario.data()), static_cast<uInt>(dicionario.size()));
    if (r != Z_OK) return base::fail(erroZlib("dictionary", r, z_));
  }

  // Room for the worst case, so that one pass normally suffices; more is added
  // if zlib ever asks for it.
  std::vector<std::byte> saida(deflateBound(&z_, static_cast<uLong>(entrada.size())) + 64);
  std::size_t usado = 0;
  const int flush = ultimo ? Z_FINISH : Z_SYNC_FLUSH;
  for (;;) {
    const std::size_t porChamada = std::min(entrada.size(), kMaxPorChamada);
    z_.next_in = entradaZlib(entrada.data());
    z_.avail_in = static_cast<uInt>(porChamada);
    if (usado == saida.size()) saida.resize(saida.size() * 2);
    const std::size_t livre = std::min(saida.size() - usado, kMaxPorChamada);
    z_.next_out = reinterpret_cast<Bytef*>(saida.data() + usado);
    z_.avail_out = static_cast<uInt>(livre);
    const int r = deflate(&z_, porChamada == entrada.size() ? flush : Z_NO_FLUSH);
    if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR) return base::fail(erroZlib("compress", r, z_));
    entrada = entrada.subspan(porChamada - z_.avail_in);
    usado += livre - z_.avail_out;
    // Done: the stream ended, or the flush completed with room to spare.
    if (r == Z_STREAM_END || (!ultimo && entrada.empty() && z_.avail_out != 0)) break;
  }
  saida.resize(usado);
  return saida;
}

std::uint32_t crc32De(std::span<const std::byte> dados, std::uint32_t crc) {
  uLong c = crc;
  while (!dados.empty()) {
    const std::size_t n = std::min(dados.size(), kMaxPorChamada);
    c = crc32(c, entradaZlib(dados.data()), static_cast<uInt>(n));
    dados = dados.subspan(n);
  }
  return static_cast<std::uint32_t>(c);
}

std::uint32_t crc32Juntar(std::uint32_t primeiro, std::uint32_t segundo, std::size_t tamanhoSegundo) {
  // zlib's length type is 32 bits wide on Windows. Joining moves the first CRC past the
  // second part's bytes and adds the second CRC, so a longer part is passed in steps,
  // each moving the first CRC on (joined with the CRC 0 of nothing) without adding.
  constexpr auto kMaxPasso = static_cast<std::size_t>(std::numeric_limits<z_off_t>::max());
  uLong c = primeiro;
  for (; tamanhoSegundo > kMaxPasso; tamanhoSegundo -= kMaxPasso)
    c = crc32_combine(c, 0, static_cast<z_off_t>(kMaxPasso));
  return static_cast<std::uint32_t>(crc32_combine(c, segundo, static_cast<z_off_t>(tamanhoSegundo)));
}

}  // namespace velmarin::zip::detail
