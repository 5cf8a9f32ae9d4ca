/*
 * Signs a method, path and expiry with HMAC-SHA256 and checks such signatures. Both directions
 * build the same text through one helper, so a change to it affects signing and checking alike.
 * gerarChave must succeed first, because until then the key is all zeros; a new key voids earlier
 * signatures. The expiry is only authenticated here, not compared with the clock.
 */
#include "portal-sim/assinatura.h"

#include <sodium.h>

namespace velmarin::portalsim {
namespace {

static_assert(crypto_auth_hmacsha256_KEYBYTES == 32);

// Newlines keep the fields apart: "GET", "/r2/a" and 100 give "GET\n/r2/a\n100".
std::string mensagem(std::string_view method, std::string_view path, std::int64_t expira) {
  std::string m;
  m.append(method).append("\n").append(path).append("\n").append(std::to_string(expira));
  return m;
}

}  // namespace

bool Assinador::gerarChave() {
  if (sodium_init() < 0) return false;
  randombytes_buf(chave_.data(), chave_.size());
  return true;
}

std::string Assinador::assinar(std::string_view method, std::string_view path, std::int64_t expira) const {
  const std::string m = mensagem(method, path, expira);
  unsigned char mac[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256(mac, reinterpret_cast<const unsigned char*>(m.data()), m.size(), chave_.data());
  // Two digits per byte, plus the terminating zero that sodium_bin2hex writes.
  char hex[crypto_auth_hmacsha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, mac, sizeof mac);
  return hex;
}

bool Assinador::confere(std::string_view method, std::string_view path, std::int64_t expira,
                        std::string_view assinaturaHex) const {
  unsigned char mac[crypto_auth_hmacsha256_BYTES];
  size_t len = 0;
  const char* fim = nullptr;
  if (assinaturaHex.size() != sizeof mac * 2) return false;
  if (sodium_hex2bin(mac, sizeof mac, assinaturaHex.data(), assinaturaHex.size(), nullptr, &len, &fim) != 0 ||
      len != sizeof mac || fim != assinaturaHex.data() + assinaturaHex.size()) {
    return false;
  }
  const std::string m = mensagem(method, path, expira);
  return crypto_auth_hmacsha256_verify(mac, reinterpret_cast<const unsigned char*>(m.data()), m.size(),
                                       chave_.data()) == 0;
}

}  // namespace velmarin::portalsim
