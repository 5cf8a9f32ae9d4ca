#pragma once

// The few cryptographic primitives the update check needs, behind small functions so one
// library (libgcrypt, the same on both systems) serves them all.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmarin::updater::detail {

using Bytes = std::vector<std::uint8_t>;

// Ed25519 as RFC 8032 defines it (no pre-hash, no context): whether `assinatura` is the
// signature of `mensagem` under the public key `chave`.
[[nodiscard]] bool ed25519Confere(std::span<const std::uint8_t, 32> chave, std::span<const std::uint8_t, 64> assinatura,
                                  std::span<const std::uint8_t> mensagem);

// Incremental BLAKE2b-512, for a file fed block by block.
class Blake2b512 {
 public:
  [[nodiscard]] static base::Result<Blake2b512> Abrir();
  Blake2b512(Blake2b512&& other) noexcept;
  Blake2b512& operator=(Blake2b512&&) = delete;
  Blake2b512(const Blake2b512&) = delete;
  Blake2b512& operator=(const Blake2b512&) = delete;
  ~Blake2b512();

  void add(std::span<const std::uint8_t> dados);
  [[nodiscard]] std::array<std::uint8_t, 64> digest();

 private:
  explicit Blake2b512(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

// Standard base64 (RFC 4648 alphabet, "=" padding, length a multiple of four), strictly:
// anything else is an error.
[[nodiscard]] base::Result<Bytes> base64Padrao(std::string_view texto);

}  // namespace velmarin::updater::detail
