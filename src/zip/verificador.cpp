/*
 * Checks a zip archive in one forward pass, without seeking, while it may still be growing. A
 * buffered stream blocks until the writer's side publishes more bytes, and one inflater
 * decompresses member data straight from that buffer. Headers, descriptors and directory records
 * are rebuilt from the writer's records and compared byte for byte, so a wrong field shows up
 * without being parsed. The stream position links the steps: it gives a member's offset and the
 * start and size of the central directory. The first mismatch ends the pass.
 */
#include "zip/verificador.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <zlib.h>

#include "zip/bloco.h"

namespace velmarin::zip::detail {

namespace {

// Must hold the largest piece asked for whole, a local header with both 16-bit lengths at their
// maximum: 30 + 65535 + 65535 = 131100 bytes.
constexpr std::size_t kBuffer = 1 << 20;
constexpr std::size_t kSaidaInflate = 256 * 1024;

base::Error falhaEm(std::uint64_t posicao, const std::string& texto) {
  return base::Error(texto + " (posição " + std::to_string(posicao) + ")");
}

// The archive as a stream of bytes that waits for the writer: it reads only
// what has been published and blocks until more is.
class Fluxo {
 public:
  Fluxo(Leitor& arquivo, Andamento& andamento) : arquivo_(arquivo), andamento_(andamento), buf_(kBuffer) {}

  // The next `n` bytes (n ≤ the buffer), left unread.
  base::Result<std::span<const std::byte>> espiar(std::size_t n) {
    // A refill moves the unread bytes to the front of the buffer, so a span returned earlier must
    // not be used after another call that may refill.
    while (fim_ - pos_ < n) {
      VB_TRY_ASSIGN(const bool mais, encher());
      if (!mais) return base::fail(falhaEm(posicao(), "o arquivo termina antes do esperado"));
    }
    return std::span<const std::byte>(buf_.data() + pos_, n);
  }

  // At least one unread byte.
  base::Result<std::span<const std::byte>> disponiveis() {
    VB_TRY(espiar(1));
    return std::span<const std::byte>(buf_.data() + pos_, fim_ - pos_);
  }

  // `n` must not exceed the unread bytes, or the unsigned `fim_ - pos_` would wrap. The bytes
  // themselves stay in memory until the next refill.
  void consumir(std::size_t n) { pos_ += n; }

  // True when every byte of the whole archive has been read and the file
  // holds nothing more.
  base::Result<bool> noFim() {
    if (pos_ < fim_) return false;
    VB_TRY_ASSIGN(const bool mais, encher());
    if (mais) return false;
    // The writer's total is used up, so one more byte is asked of the file itself to find data
    // beyond it.
    std::byte depois{};
    VB_TRY_ASSIGN(const std::size_t k, arquivo_.ler(std::span(&depois, 1)));
    return k == 0;
  }

  // With 1000 bytes brought in and 300 of them unread, the position is 700.
  [[nodiscard]] std::uint64_t posicao() const { return lidos_ - (fim_ - pos_); }

 private:
  // Reads more of what is published; false once the whole archive has been read.
  base::Result<bool> encher() {
    std::memmove(buf_.data(), buf_.data() + pos_, fim_ - pos_);
    fim_ -= pos_;
    pos_ = 0;
    VB_TRY_ASSIGN(const Andamento::Publicado p, andamento_.esperar(lidos_));
    // The wait ends without new bytes only when the archive is whole, so this is the real end and
    // not a pause.
    if (p.bytes <= lidos_) return false;
    const std::size_t quer = static_cast<std::size_t>(std::min<std::uint64_t>(buf_.size() - fim_, p.bytes - lidos_));
    std::size_t n = 0;
    while (n < quer) {
      VB_TRY_ASSIGN(const std::size_t k, arquivo_.ler(std::span(buf_.data() + fim_ + n, quer - n)));
      // These bytes were already published, so an early end means a short file, not a writer still
      // at work.
      if (k == 0) return base::fail(falhaEm(lidos_ + n, "o arquivo tem menos bytes do que os escritos"));
      n += k;
    }
    fim_ += n;
    lidos_ += n;
    return true;
  }

  Leitor& arquivo_;
  Andamento& andamento_;
  std::vector<std::byte> buf_;
  std::size_t pos_ = 0;
  std::size_t fim_ = 0;
  std::uint64_t lidos_ = 0;  // bytes of the archive brought into the buffer
};

std::uint32_t assinatura(std::span<const std::byte> b) {
  return le32(reinterpret_cast<const unsigned char*>(b.data()));
}

// The next bytes of the archive must be exactly `esperado`.
base::Result<> conferir(Fluxo& f, const std::string& esperado, const std::string& oque) {
  // Errors give the start of the record, not the byte that differs.
  const std::uint64_t em = f.posicao();
  std::size_t feito = 0;
  while (feito < esperado.size()) {
    VB_TRY_ASSIGN(const auto b, f.disponiveis());
    // A record can straddle a refill, so it is compared in pieces as they become available.
    const std::size_t n = std::min(b.size(), esperado.size() - feito);
    if (std::memcmp(b.data(), esperado.data() + feito, n) != 0) {
      return base::fail(falhaEm(em, oque + " diferente do escrito"));
    }
    f.consumir(n);
    feito += n;
  }
  return {};
}

// What a member's data inflates to, and how many bytes of the archive it took.
struct Dados {
  std::uint32_t crc = 0;
  std::uint32_t crcComprimido = 0;
  std::uint64_t tamanho = 0;
  std::uint64_t comprimido = 0;
};

class Inflador {
 public:
  // Negative window bits select raw Deflate with a 32 KiB window, since zip members carry no zlib
  // header or trailer.
  Inflador() : iniciado_(inflateInit2(&z_, -15)), saida_(kSaidaInflate) {}
  ~Inflador() {
    if (iniciado_ == Z_OK) inflateEnd(&z_);
  }
  Inflador(const Inflador&) = delete;
  Inflador& operator=(const Inflador&) = delete;

  base::Result<Dados> inflar(Fluxo& f, const std::string& nome) {
    if (iniciado_ != Z_OK) return base::fail(base::Error(std::string("inflate: ") + zError(iniciado_)));
    inflateReset(&z_);
    Dados d;
    for (;;) {
      VB_TRY_ASSIGN(const auto b, f.disponiveis());
      const std::size_t entrada = std::min<std::size_t>(b.size(), 1u << 30);
      z_.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(b.data()));
      z_.avail_in = static_cast<uInt>(entrada);
      int r = Z_OK;
      // A full output buffer may leave more output pending inside zlib even when the input is used
      // up, so the loop goes on until there is room to spare.
      while (r == Z_OK && (z_.avail_in > 0 || z_.avail_out == 0)) {
        z_.next_out = reinterpret_cast<Bytef*>(saida_.data());
        z_.avail_out = static_cast<uInt>(saida_.size());
        r = inflate(&z_, Z_NO_FLUSH);
        const std::size_t n = saida_.size() - z_.avail_out;
        d.crc = crc32De(std::span(saida_).first(n), d.crc);
        d.tamanho += n;
      }
      // Input left over at the end of the stream belongs to the data descriptor and stays unread:
      // of 5000 bytes offered with 1200 left, 3800 are consumed.
      const std::size_t usados = entrada - z_.avail_in;
      d.crcComprimido = crc32De(b.first(usados), d.crcComprimido);
      f.consumir(usados);
      d.comprimido += usados;
      if (r == Z_STREAM_END) return d;
      // Z_BUF_ERROR only means no progress was possible, as when the output filled exactly and
      // nothing was pending; more input follows.
      if (r != Z_OK && r != Z_BUF_ERROR) {
        return base::fail(falhaEm(
            f.posicao(), "entrada " + nome + ": Deflate inválido (" + (z_.msg != nullptr ? z_.msg : zError(r)) + ")"));
      }
    }
  }

 private:
  // Declared before `iniciado_`, whose initializer passes it to zlib, because members are
  // initialized in declaration order.
  z_stream z_{};
  int iniciado_;
  std::vector<std::byte> saida_;
};

base::Result<> verificarMembro(Fluxo& f, Andamento& andamento, Inflador& inflador, std::size_t i) {
  const std::uint64_t inicio = f.posicao();
  // The header is read before the member's record exists (the writer makes it
  // once the data is done), so it is kept and compared afterwards.
  VB_TRY_ASSIGN(const auto fixo, f.espiar(30));
  const auto* p = reinterpret_cast<const unsigned char*>(fixo.data());
  // Name and extra field lengths sit at bytes 26 and 28: a 9-byte name and a 20-byte extra field
  // give 59.
  const std::size_t tamanhoCabecalho = 30 + std::size_t{le16(p + 26)} + le16(p + 28);
  VB_TRY_ASSIGN(const auto bytes, f.espiar(tamanhoCabecalho));
  // Copied because inflating refills the buffer under the span.
  const std::string cabecalho(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const std::string nomeLido = cabecalho.substr(30, le16(p + 26));
  f.consumir(tamanhoCabecalho);

  VB_TRY_ASSIGN(const Dados d, inflador.inflar(f, nomeLido));
  const auto r = andamento.registro(i);
  if (!r) return base::fail(falhaEm(inicio, "entrada a mais no arquivo: " + nomeLido));
  // The rebuilt header includes the two lengths trusted above, so a wrong one is caught here at
  // the latest.
  if (inicio != r->offset || cabecalho != cabecalhoLocal(*r)) {
    return base::fail(falhaEm(inicio, "cabeçalho local de " + r->nome + " diferente do escrito"));
  }
  if (d.crc != r->crc)
    return base::fail(falhaEm(inicio, "entrada " + r->nome + ": CRC-32 diferente do dos dados lidos"));
  if (d.tamanho != r->tamanho || d.comprimido != r->comprimido) {
    return base::fail(falhaEm(inicio, "entrada " + r->nome + ": tamanho diferente do dos dados lidos"));
  }
  if (d.crcComprimido != r->crcComprimido) {
    return base::fail(falhaEm(inicio, "entrada " + r->nome + ": dados comprimidos diferentes dos escritos"));
  }
  return conferir(f, descritor(*r), "descritor de dados de " + r->nome);
}

}  // namespace

base::Result<> verificar(Leitor& arquivo, Andamento& andamento) {
  Fluxo f(arquivo, andamento);
  Inflador inflador;
  std::size_t membros = 0;
  for (;;) {
    VB_TRY_ASSIGN(const auto sig, f.espiar(4));
    // The signature was only peeked at, so the central directory is still unread; an archive
    // without members leaves at once.
    if (assinatura(sig) != kAssinaturaLocal) break;
    VB_TRY(verificarMembro(f, andamento, inflador, membros));
    ++membros;
  }

  // The central directory follows the last member; the end records come last.
  const std::uint64_t inicioCentral = f.posicao();
  // No byte count can exceed this value, so the wait ends only with the whole archive or an error,
  // and the member count is then final.
  VB_TRY(andamento.esperar(~std::uint64_t{0}));
  if (andamento.registros() != membros) {
    return base::fail(falhaEm(inicioCentral, "o arquivo tem " + std::to_string(membros) + " entradas, e não " +
                                                 std::to_string(andamento.registros())));
  }
  for (std::size_t i = 0; i < membros; ++i) {
    VB_TRY(conferir(f, central(*andamento.registro(i)), "registro central de " + andamento.registro(i)->nome));
  }
  const std::uint64_t tamanhoCentral = f.posicao() - inicioCentral;
  // Start and size come from positions measured here, so the end record must agree with where the
  // directory really lies.
  VB_TRY(conferir(f, fim(membros, inicioCentral, tamanhoCentral), "fim do diretório central"));
  VB_TRY_ASSIGN(const bool noFim, f.noFim());
  if (!noFim) return base::fail(falhaEm(f.posicao(), "bytes a mais depois do fim do diretório central"));
  return {};
}

}  // namespace velmarin::zip::detail
