#pragma once

// Presigned storage addresses: an HMAC-SHA256 over the method, the path and the
// expiry (Unix seconds), keyed with a random key made per simulator, so an
// address only works for the method and object it was made for, until it expires.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmarin::portalsim {

class Assinador {
 public:
  // Draws a fresh random key; false when libsodium cannot start.
  [[nodiscard]] bool gerarChave();
  [[nodiscard]] std::string assinar(std::string_view method, std::string_view path, std::int64_t expira) const;
  // Constant-time check of a hex signature; false for anything malformed.
  [[nodiscard]] bool confere(std::string_view method, std::string_view path, std::int64_t expira,
                             std::string_view assinaturaHex) const;

 private:
  std::array<unsigned char, 32> chave_{};
};

}  // namespace velmarin::portalsim
