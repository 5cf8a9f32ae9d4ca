/*
 * Checks a downloaded installer against a minisign signature. The key and signature texts are
 * split into lines, decoded from base64 and cut into fixed fields; VerificarArquivo then compares
 * key ids, verifies the signed comment, looks for the expected version in it and finally verifies
 * the file. The order matters: the comment's content is used only after its own signature has
 * matched, and the file is read last. Each step returns an error on failure, so success means that
 * all of them passed.
 */
#include "updater/verify.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/text.h"
#include "platform/file.h"
#include "updater/cripto.h"

namespace velmarin::updater {
namespace detail {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment:";
// Includes the blank after the colon, because that blank is not part of the signed comment. The
// shorter forms above serve only to recognise comment lines.
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// The text's lines without their line ends; blanks inside are kept.
std::vector<std::string_view> linhas(std::string_view texto) {
  std::vector<std::string_view> out;
  // The "<=" lets a text that ends in a line break yield a last empty line: "a\r\nb\n" gives "a",
  // "b" and "". The views point into `texto`, which must outlive them.
  for (std::size_t inicio = 0; inicio <= texto.size();) {
    std::size_t fim = texto.find('\n', inicio);
    if (fim == std::string_view::npos) fim = texto.size();
    std::string_view l = texto.substr(inicio, fim - inicio);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    out.push_back(l);
    inicio = fim + 1;
  }
  return out;
}

bool ehComentario(std::string_view linha) { return linha.starts_with(kUntrusted) || linha.starts_with(kTrusted); }

template <std::size_t N>
void copiar(const Bytes& de, std::size_t inicio, std::array<std::uint8_t, N>& para) {
  // There is no bounds check here; callers test the decoded size before copying.
  std::copy(de.begin() + static_cast<std::ptrdiff_t>(inicio), de.begin() + static_cast<std::ptrdiff_t>(inicio + N),
            para.begin());
}

}  // namespace

// Takes the first line that is neither blank nor a comment, so a bare key without its comment line
// is accepted too.
base::Result<std::string> linhaBase64(std::string_view texto) {
  for (std::string_view l : linhas(texto)) {
    l = base::trim(l);
    if (l.empty() || ehComentario(l)) continue;
    return std::string(l);
  }
  return base::fail("linha base64 não encontrada");
}

base::Result<Chave> decodificarChave(std::string_view texto) {
  VB_TRY_ASSIGN(const std::string linha, linhaBase64(texto));
  auto bytes = base64Padrao(linha);
  if (!bytes) return base::fail(base::wrap("chave pública inválida", bytes.error()));
  // The layout is 2 + 8 + 32 bytes: the key id starts at 2 and the key itself at 10.
  if (bytes->size() != 42)
    return base::fail("chave pública com tamanho " + std::to_string(bytes->size()) + " (esperado 42)");
  Chave c;
  copiar(*bytes, 2, c.id);
  copiar(*bytes, 10, c.chave);
  return c;
}

base::Result<Assinatura> decodificarAssinatura(std::string_view texto) {
  VB_TRY_ASSIGN(const std::string linha, linhaBase64(texto));
  auto bytes = base64Padrao(linha);
  if (!bytes) return base::fail(base::wrap("assinatura inválida", bytes.error()));
  // The layout is 2 + 8 + 64 bytes: algorithm, key id and signature.
  if (bytes->size() != 74)
    return base::fail("assinatura com tamanho " + std::to_string(bytes->size()) + " (esperado 74)");
  Assinatura a;
  copiar(*bytes, 0, a.algoritmo);
  copiar(*bytes, 2, a.idChave);
  copiar(*bytes, 10, a.assinatura);

  // After the signature line: the trusted comment, then its global signature. The comment
  // is taken byte for byte (only the line end goes), since those are the bytes signed.
  const std::vector<std::string_view> ls = linhas(texto);
  // The search needs no bound: `linha` is itself a trimmed line of this same text, so a match
  // exists.
  std::size_t i = 0;
  while (base::trim(ls[i]) != linha) ++i;
  for (++i; i < ls.size() && base::trim(ls[i]).empty(); ++i) {
  }
  // The end test must come first, since `i` may already be past the last line.
  if (i == ls.size() || !ls[i].starts_with(kTrustedPrefix)) return base::fail("assinatura sem comentário confiável");
  // Blanks at the end of the comment stay, because trimming them would change the signed bytes and
  // make verification fail.
  a.comentarioConfiavel = std::string(ls[i].substr(kTrustedPrefix.size()));
  for (++i; i < ls.size() && base::trim(ls[i]).empty(); ++i) {
  }
  if (i == ls.size()) return base::fail("assinatura sem assinatura global");
  auto global = base64Padrao(base::trim(ls[i]));
  if (!global) return base::fail(base::wrap("assinatura global inválida", global.error()));
  if (global->size() != 64) {
    return base::fail("assinatura global com tamanho " + std::to_string(global->size()) + " (esperado 64)");
  }
  copiar(*global, 0, a.assinaturaGlobal);
  return a;
}

}  // namespace detail

namespace {

using detail::Bytes;

// Blocks of 256 KiB keep memory use small when the file is hashed.
constexpr std::size_t kBloco = std::size_t{1} << 18;

// Reads the file block by block, handing each block to `bloco`.
template <typename F>
base::Result<> lerBlocos(const std::filesystem::path& arquivo, F&& bloco) {
  platform::UniqueFile f(platform::OpenFile(arquivo, "rb"));
  if (!f) return base::fail(base::sysError("open", arquivo, errno));
  std::vector<std::uint8_t> buf(kBloco);
  for (;;) {
    const std::size_t n = std::fread(buf.data(), 1, buf.size(), f.get());
    if (n > 0) bloco(std::span<const std::uint8_t>(buf.data(), n));
    // A short read means the end or an error, and ferror tells which. A file that is an exact
    // multiple of the block size ends with one more read of zero bytes.
    if (n < buf.size()) {
      if (std::ferror(f.get()) != 0) return base::fail(base::sysError("read", arquivo, EIO));
      return {};
    }
  }
}

// What the signature covers: the file itself (legacy) or its BLAKE2b-512 digest.
base::Result<Bytes> mensagemAssinada(const std::filesystem::path& arquivo, bool preHash) {
  Bytes msg;
  if (!preHash) {
    // The legacy form signs the whole content, so the file is gathered in memory; the pre-hashed
    // form below needs just one block at a time.
    VB_TRY(lerBlocos(arquivo, [&](std::span<const std::uint8_t> b) { msg.insert(msg.end(), b.begin(), b.end()); }));
    return msg;
  }
  VB_TRY_ASSIGN(detail::Blake2b512 h, detail::Blake2b512::Abrir());
  VB_TRY(lerBlocos(arquivo, [&](std::span<const std::uint8_t> b) { h.add(b); }));
  const auto d = h.digest();
  return Bytes(d.begin(), d.end());
}

// Compares whole words separated by blanks or tabs, not substrings. With `versao` "1.0.2", the
// comment "versao=1.0.25 x" yields the words "versao=1.0.25" and "x", and neither matches.
bool nomeiaVersao(std::string_view comentario, std::string_view versao) {
  const std::string esperada = "versao=" + std::string(versao);
  std::size_t i = 0;
  while (i < comentario.size()) {
    while (i < comentario.size() && (comentario[i] == ' ' || comentario[i] == '\t')) ++i;
    std::size_t fim = i;
    while (fim < comentario.size() && comentario[fim] != ' ' && comentario[fim] != '\t') ++fim;
    if (comentario.substr(i, fim - i) == esperada) return true;
    i = fim;
  }
  return false;
}

}  // namespace

base::Result<> VerificarArquivo(const std::filesystem::path& arquivo, std::string_view assinatura,
                                std::string_view chave, std::string_view versao) {
  VB_TRY_ASSIGN(const detail::Chave k, detail::decodificarChave(chave));
  VB_TRY_ASSIGN(const detail::Assinatura a, detail::decodificarAssinatura(assinatura));
  // A view over the bytes held by `a`. "Ed" marks a signature over the file itself, "ED" one over
  // its BLAKE2b-512 digest.
  const std::string_view algoritmo(reinterpret_cast<const char*>(a.algoritmo.data()), a.algoritmo.size());
  if (algoritmo != "Ed" && algoritmo != "ED") return base::fail("algoritmo de assinatura não aceito");
  // A mismatch here gives a clearer message than a failed signature check would. The id is only a
  // label; the proof comes from the checks below.
  if (a.idChave != k.id) return base::fail("assinatura de outra chave");

  // The trusted comment is signed together with the file's signature, so neither can be
  // swapped for another one's.
  Bytes global(a.assinatura.begin(), a.assinatura.end());
  // The global signature covers the 64 signature bytes followed directly by the comment text, in
  // that order.
  global.insert(global.end(), a.comentarioConfiavel.begin(), a.comentarioConfiavel.end());
  if (!detail::ed25519Confere(k.chave, a.assinaturaGlobal, global)) {
    return base::fail("comentário confiável não confere com a assinatura");
  }
  // Binds the file to the announced release. If the portal announces 1.0.30 but supplies a
  // correctly signed installer whose comment says "versao=1.0.25", it is refused, so an old
  // release cannot pass as a new one.
  if (!nomeiaVersao(a.comentarioConfiavel, base::trim(versao))) {
    return base::fail("assinatura não é da versão " + std::string(base::trim(versao)));
  }

  // Reading up to the whole installer is the costly part, so it waits until the cheaper checks
  // have passed.
  VB_TRY_ASSIGN(const Bytes msg, mensagemAssinada(arquivo, algoritmo == "ED"));
  if (!detail::ed25519Confere(k.chave, a.assinatura, msg)) return base::fail("assinatura não confere com o arquivo");
  return {};
}

}  // namespace velmarin::updater
