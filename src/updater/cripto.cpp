/*
 * Wraps libgcrypt and libgpg-error for the update check: Ed25519 verification, an incremental
 * BLAKE2b-512 and a strict base64 decoder. Each entry point goes through iniciarGcrypt first and
 * reports failure if the library cannot start; a Blake2b512 can only come from Abrir, so its later
 * calls need no such test.
 */
#include "updater/cripto.h"

#include <gcrypt.h>

#include <algorithm>
#include <string>
#include <utility>

namespace velmarin::updater::detail {
namespace {

// libgcrypt must be started once per process, and told that nobody needs its secure-memory
// pool: we only verify public data. False when the library is older than its headers.
bool iniciarGcrypt() {
  // The static local runs the start-up once, even with several threads calling. The version check
  // must come first, because it also initialises the library.
  static const bool pronto = [] {
    if (gcry_check_version(GCRYPT_VERSION) == nullptr) return false;
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    return true;
  }();
  return pronto;
}

// Owns one S-expression, so each early return in ed25519Confere releases whatever was built;
// releasing a null one does nothing.
struct Sexp {
  gcry_sexp_t s = nullptr;
  Sexp() = default;
  Sexp(const Sexp&) = delete;
  Sexp& operator=(const Sexp&) = delete;
  ~Sexp() { gcry_sexp_release(s); }
};

bool ehBase64(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

bool ed25519Confere(std::span<const std::uint8_t, 32> chave, std::span<const std::uint8_t, 64> assinatura,
                    std::span<const std::uint8_t> mensagem) {
  if (!iniciarGcrypt()) return false;
  Sexp pub, sig, dados;
  if (gcry_sexp_build(&pub.s, nullptr, "(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))",
                      static_cast<int>(chave.size()), chave.data()) != 0) {
    return false;
  }
  // The 64 signature bytes are two halves: R in bytes 0 to 31, S in bytes 32 to 63.
  if (gcry_sexp_build(&sig.s, nullptr, "(sig-val (eddsa (r %b) (s %b)))", 32, assinatura.data(), 32,
                      assinatura.data() + 32) != 0) {
    return false;
  }
  if (gcry_sexp_build(&dados.s, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                      static_cast<int>(mensagem.size()), mensagem.data()) != 0) {
    return false;
  }
  // Any nonzero code, whether a bad signature or a library error, counts as not verified.
  return gcry_pk_verify(sig.s, dados.s, pub.s) == 0;
}

base::Result<Blake2b512> Blake2b512::Abrir() {
  gcry_md_hd_t hd = nullptr;
  if (!iniciarGcrypt() || gcry_md_open(&hd, GCRY_MD_BLAKE2B_512, 0) != 0) {
    return base::fail("BLAKE2b-512 indisponível");
  }
  return Blake2b512(hd);
}

// The source is left with a null handle, so its destructor does not close the hash a second time.
Blake2b512::Blake2b512(Blake2b512&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

Blake2b512::~Blake2b512() {
  if (handle_ != nullptr) gcry_md_close(static_cast<gcry_md_hd_t>(handle_));
}

void Blake2b512::add(std::span<const std::uint8_t> dados) {
  gcry_md_write(static_cast<gcry_md_hd_t>(handle_), dados.data(), dados.size());
}

std::array<std::uint8_t, 64> Blake2b512::digest() {
  std::array<std::uint8_t, 64> out{};
  // Reading finalises the hash, so no add() may follow. The buffer belongs to the handle, hence
  // the copy.
  const unsigned char* d = gcry_md_read(static_cast<gcry_md_hd_t>(handle_), GCRY_MD_BLAKE2B_512);
  std::copy(d, d + out.size(), out.begin());
  return out;
}

base::Result<Bytes> base64Padrao(std::string_view texto) {
  // libgpg-error's decoder skips characters it does not know and stops at the first
  // padding, so the shape is checked here before it runs.
  std::size_t fim = texto.size();
  while (fim > 0 && texto.size() - fim < 2 && texto[fim - 1] == '=') --fim;
  bool forma = texto.size() % 4 == 0;
  // At most two "=" were cut from the end: "QQ==" leaves "QQ" to check, while "Q===" leaves "Q="
  // and is refused.
  for (std::size_t i = 0; forma && i < fim; ++i) forma = ehBase64(texto[i]);
  if (!forma) return base::fail("base64 malformado");

  if (!iniciarGcrypt()) return base::fail("base64: libgcrypt indisponível");
  // The decoder works in place, so it gets a copy; `n` receives the decoded length.
  std::string buf(texto);
  gpgrt_b64state_t st = gpgrt_b64dec_start(nullptr);
  if (st == nullptr) return base::fail("base64: decodificador indisponível");
  std::size_t n = 0;
  const gpg_error_t proc = gpgrt_b64dec_proc(st, buf.data(), buf.size(), &n);
  // Finishing also frees the decoder state, so it runs even when decoding failed.
  const gpg_error_t fin = gpgrt_b64dec_finish(st);
  if (proc != 0 || fin != 0) return base::fail(std::string("base64: ") + gpg_strerror(proc != 0 ? proc : fin));
  return Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
}

}  // namespace velmarin::updater::detail
