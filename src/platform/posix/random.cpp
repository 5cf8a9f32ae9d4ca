#include "platform/random.h"

#include <sodium.h>

namespace velmarin::platform {

base::Result<> RandomBytes(std::span<std::uint8_t> out) {
  // Initialising picks libsodium's best source; it is safe to call from any thread, any
  // number of times.
  if (out.empty()) return {};  // libsodium wants a buffer even for no bytes
  if (sodium_init() < 0) return base::fail("libsodium não pôde ser iniciada");
  randombytes_buf(out.data(), out.size());
  return {};
}

}  // namespace velmarin::platform
