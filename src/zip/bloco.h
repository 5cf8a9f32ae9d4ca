#pragma once

// Deflate of one piece of a member: raw Deflate (no zlib or gzip wrapper),
// primed with the bytes that precede the piece, so that pieces deflated apart
// and put one after the other form a single valid stream.

#include <cstddef>
#include <span>
#include <vector>

#include <zlib.h>

#include "base/error.h"

namespace velmarin::zip::detail {

// Deflate keeps a window of this many bytes: the dictionary of every piece.
inline constexpr std::size_t kJanela = 32 * 1024;

// One Deflate state, reused piece after piece (building one costs far more
// than a small file takes to compress). Used by one thread at a time.
class Compressor {
 public:
  explicit Compressor(int nivel);
  ~Compressor();
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  // Deflates `entrada` as the continuation of a stream whose last bytes so far
  // were `dicionario` (empty for a stream's first piece). A piece that is not
  // the last ends with a flush to a byte boundary, without the final-block bit;
  // the last one ends the stream.
  [[nodiscard]] base::Result<std::vector<std::byte>> comprimir(std::span<const std::byte> entrada,
                                                               std::span<const std::byte> dicionario, bool ultimo);

 private:
  z_stream z_{};
  int iniciado_;
};

// CRC-32 of `dados`, continuing from `crc`.
[[nodiscard]] std::uint32_t crc32De(std::span<const std::byte> dados, std::uint32_t crc = 0);
// The CRC-32 of two pieces one after the other, from each one's CRC-32 and the
// second one's length.
[[nodiscard]] std::uint32_t crc32Juntar(std::uint32_t primeiro, std::uint32_t segundo, std::size_t tamanhoSegundo);

}  // namespace velmarin::zip::detail
