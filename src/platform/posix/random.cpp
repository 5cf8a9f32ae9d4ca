#include "platform/random.h"

#include <sodium.h>

#include <vector>

namespace velmarin::platform {

base::Result<> RandomBytes(std::span<std::uint8_t> out) {
  // Initialising picks libsodium's best source; it is safe to call from any thread, any
  // number of times.
  if (out.empty()) return {};  // libsodium wants a buffer even for no bytes
  if (sodium_init() < 0) return base::fail("libsodium não pôde ser iniciada");
  randombytes_buf(out.data(), out.size());
  return {};
}

base::Result<std::string> RandomToken(std::size_t bytes) {
  std::vector<std::uint8_t> raw(bytes);
  VB_TRY(RandomBytes(raw));
  constexpr int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  std::string out(sodium_base64_ENCODED_LEN(bytes, variant), '\0');
  sodium_bin2base64(out.data(), out.size(), raw.data(), raw.size(), variant);
  out.resize(out.find('\0'));
  sodium_memzero(raw.data(), raw.size());
  return out;
}

}  // namespace velmarin::platform
