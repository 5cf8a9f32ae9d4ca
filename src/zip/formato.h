#pragma once

// The records of the zip format as this writer lays them out: a local header
// before each member's data (sizes and CRC left to the data descriptor that
// follows the data), the central directory, and the end records, with ZIP64
// fields exactly where a value does not fit its 16- or 32-bit field.

#include <cstdint>
#include <string>
#include <string_view>

namespace velmarin::zip::detail {

inline constexpr std::uint32_t kAssinaturaLocal = 0x04034b50;
inline constexpr std::uint32_t kAssinaturaCentral = 0x02014b50;
inline constexpr std::uint32_t kAssinaturaFim = 0x06054b50;

inline constexpr std::uint32_t kMax32 = 0xFFFFFFFF;
inline constexpr std::uint16_t kMax16 = 0xFFFF;

// A member as written.
struct Registro {
  std::string nome{};
  std::int64_t mtime = 0;
  std::uint32_t modo = 0;
  std::uint64_t offset = 0;  // of its local header
  std::uint32_t crc = 0;
  std::uint64_t comprimido = 0;
  std::uint64_t tamanho = 0;
  // The local header carries a ZIP64 field and the data descriptor 8-byte
  // sizes. Decided before the data is compressed, from the declared size.
  bool zip64Local = false;
  // CRC-32 of the deflated bytes: not in the archive, but what the read-back
  // checks them against, so that even a change Deflate would not notice (in
  // the padding bits of the last byte, say) is found.
  std::uint32_t crcComprimido = 0;
};

// True when a member of `tamanho` bytes may need more than 32 bits for its
// size or its compressed size, counting Deflate's worst-case growth.
[[nodiscard]] bool precisaZip64Local(std::uint64_t tamanho);

// MS-DOS time and date (local time, two-second steps), clamped to 1980-2107.
struct DataDos {
  std::uint16_t hora = 0;
  std::uint16_t data = 0;
};
[[nodiscard]] DataDos dataDos(std::int64_t mtime);

// True when the name is not plain ASCII and is valid UTF-8: the name flag
// then tells readers how to decode it.
[[nodiscard]] bool nomeUtf8(std::string_view nome);

[[nodiscard]] std::string cabecalhoLocal(const Registro& r);
[[nodiscard]] std::string descritor(const Registro& r);
[[nodiscard]] std::string central(const Registro& r);
// The ZIP64 end record and its locator when a count, size or offset needs
// them, then the end of central directory record.
[[nodiscard]] std::string fim(std::uint64_t entradas, std::uint64_t inicioCentral, std::uint64_t tamanhoCentral);

// Little-endian reads from a record.
[[nodiscard]] std::uint16_t le16(const unsigned char* p);
[[nodiscard]] std::uint32_t le32(const unsigned char* p);

}  // namespace velmarin::zip::detail
