// The zip records' fields where they matter to readers: ZIP64 exactly when a
// value does not fit, the MS-DOS time range, and the UTF-8 name flag.

#include "zip/formato.h"

#include <ctime>

#include <gtest/gtest.h>

namespace velmarin::zip::detail {
namespace {

// Reads the bytes as unsigned from offset i on, the form le16 and le32 are given here. The offset
// isn't checked, so callers must stay inside the record.
const auto* u8(const std::string& s, std::size_t i) { return reinterpret_cast<const unsigned char*>(s.data() + i); }
// Joins two little-endian halves, the low one first. The high half is widened before the shift,
// because shifting a 32-bit value by 32 is undefined.
std::uint64_t le64(const std::string& s, std::size_t i) {
  return le32(u8(s, i)) | (std::uint64_t{le32(u8(s, i + 4))} << 32);
}

// The values of the ZIP64 field of a central record, in their order.
std::vector<std::uint64_t> camposZip64(const std::string& central) {
  // A central record has 46 fixed bytes, then the name, then the extra field; for "a.txt" the
  // extra field starts at 46 + 5 = 51.
  const std::size_t nome = le16(u8(central, 28)), extra = le16(u8(central, 30));
  // The extra field is a chain of blocks, each a 2-byte id, a 2-byte data size and the data, so a
  // block of another kind is skipped by 4 + its size.
  for (std::size_t i = 46 + nome; i < 46 + nome + extra;) {
    const std::size_t tamanho = le16(u8(central, i + 2));
    if (le16(u8(central, i)) == 0x0001) {
      std::vector<std::uint64_t> v;
      // The values are taken as 8 bytes each: a block of 16 bytes gives two. Nothing in it says
      // which fields they belong to, so their order matters.
      for (std::size_t k = 0; k < tamanho; k += 8) v.push_back(le64(central, i + 4 + k));
      return v;
    }
    i += 4 + tamanho;
  }
  return {};
}

TEST(Central, Zip64FieldsExactlyForValuesThatDoNotFit) {
  // The largest 32-bit value is itself the marker for "see the ZIP64 field", so it already counts
  // as not fitting; k4G - 1 is the last value that does.
  constexpr std::uint64_t k4G = 0xFFFFFFFF;
  struct caso {
    std::uint64_t tamanho, comprimido, offset;
    std::vector<std::uint64_t> zip64;  // expected, in the format's order
    std::uint16_t versao;
  };
  // The list leaves out values that fit: with size 10, compressed size 5 and offset 6 GiB, the
  // ZIP64 field holds the offset alone.
  for (const auto& c : std::vector<caso>{
           {100, 50, 0, {}, 20},
           {k4G - 1, k4G - 1, k4G - 1, {}, 20},
           {k4G, 10, 0, {k4G}, 45},
           {5ull << 30, k4G + 7, 0, {5ull << 30, k4G + 7}, 45},
           {10, 5, 6ull << 30, {6ull << 30}, 45},
           {5ull << 30, 5ull << 30, 6ull << 30, {5ull << 30, 5ull << 30, 6ull << 30}, 45},
       }) {
    SCOPED_TRACE(std::to_string(c.tamanho) + "/" + std::to_string(c.comprimido) + "/" + std::to_string(c.offset));
    const std::string r = central({.nome = "a.txt",
                                   .mtime = 1'700'000'000,
                                   .modo = 0100644,
                                   .offset = c.offset,
                                   .crc = 7,
                                   .comprimido = c.comprimido,
                                   .tamanho = c.tamanho});
    EXPECT_EQ(camposZip64(r), c.zip64);
    // The version needed to extract is ten times the format version: 20 for 2.0, 45 for 4.5, the
    // one that brought ZIP64.
    EXPECT_EQ(le16(u8(r, 6)), c.versao);
    // The minimum gives both outcomes: a value that fits is stored as it is, one that doesn't
    // leaves 0xFFFFFFFF.
    EXPECT_EQ(le32(u8(r, 20)), std::min(c.comprimido, k4G));
    EXPECT_EQ(le32(u8(r, 24)), std::min(c.tamanho, k4G));
    EXPECT_EQ(le32(u8(r, 42)), std::min(c.offset, k4G));
    // The upper half of the external attributes carries the Unix mode, here a regular file with
    // permissions 644.
    EXPECT_EQ(le32(u8(r, 38)) >> 16, 0100644u);
  }
}

TEST(Fim, Zip64EndRecordsExactlyWhenACountSizeOrOffsetDoesNotFit) {
  struct caso {
    std::uint64_t entradas, inicio, tamanho;
    bool zip64;
  };
  // The entry count has 16 bits and the same marker rule: 65534 fits, while 65535 is 0xFFFF itself
  // and needs ZIP64.
  for (const auto& c : std::vector<caso>{{0, 0, 0, false},
                                         {65534, 1000, 500, false},
                                         {65535, 1000, 500, true},
                                         {70000, 1000, 500, true},
                                         {3, 0xFFFFFFFE, 1, false},
                                         {3, 0xFFFFFFFF, 1, true},
                                         {3, 10, 0xFFFFFFFF, true}}) {
    SCOPED_TRACE(std::to_string(c.entradas) + "/" + std::to_string(c.inicio) + "/" + std::to_string(c.tamanho));
    const std::string f = fim(c.entradas, c.inicio, c.tamanho);
    // 98 is 56 bytes of ZIP64 end record, 20 of locator and 22 of plain end record. A wrong size
    // must stop the test, since the offsets below are computed from it.
    ASSERT_EQ(f.size(), c.zip64 ? 98u : 22u);
    const std::size_t eocd = f.size() - 22;
    EXPECT_EQ(le32(u8(f, eocd)), kAssinaturaFim);
    EXPECT_EQ(le16(u8(f, eocd + 10)), std::min<std::uint64_t>(c.entradas, 0xFFFF));
    EXPECT_EQ(le32(u8(f, eocd + 16)), std::min<std::uint64_t>(c.inicio, 0xFFFFFFFF));
    if (c.zip64) {
      EXPECT_EQ(le64(f, 32), c.entradas);
      EXPECT_EQ(le64(f, 40), c.tamanho);
      EXPECT_EQ(le64(f, 48), c.inicio);
      // The locator starts at byte 56, after the ZIP64 end record, which itself follows the
      // central directory: start 10 and size 0xFFFFFFFF give 0x100000009.
      EXPECT_EQ(le64(f, 56 + 8), c.inicio + c.tamanho) << "the locator points at the ZIP64 end record";
    }
  }
}

TEST(Local, Zip64FromTheDeclaredSizeWithRoomForDeflateGrowth) {
  EXPECT_FALSE(precisaZip64Local(0));
  EXPECT_FALSE(precisaZip64Local(4'000'000'000));
  // This size would still fit in 32 bits; the answer is true because the local header is decided
  // before the compressed size is known.
  EXPECT_TRUE(precisaZip64Local(0xFFFFFFFF - 100)) << "incompressible data may grow past 32 bits";
  EXPECT_TRUE(precisaZip64Local(5ull << 30));

  // No compressed size is set here, so the marker expected at offset 18 comes from zip64Local and
  // not from the value.
  const Registro r{.nome = "x", .mtime = 0, .tamanho = 5ull << 30, .zip64Local = true};
  const std::string h = cabecalhoLocal(r);
  EXPECT_EQ(le32(u8(h, 18)), 0xFFFFFFFFu);
  EXPECT_EQ(le16(u8(h, 4)), 45);
  // Signature and CRC take 8 bytes, the two sizes 8 or 4 each: 8 + 16 = 24 or 8 + 8 = 16. The flag
  // sets the width, even for sizes as small as 2 and 3.
  EXPECT_EQ(descritor({.crc = 1, .comprimido = 2, .tamanho = 3, .zip64Local = true}).size(), 24u);
  EXPECT_EQ(descritor({.crc = 1, .comprimido = 2, .tamanho = 3}).size(), 16u);
}

std::int64_t local(int ano, int mes, int dia, int hora, int min, int seg) {
  std::tm t{};
  t.tm_year = ano - 1900, t.tm_mon = mes - 1, t.tm_mday = dia, t.tm_hour = hora, t.tm_min = min, t.tm_sec = seg;
  // A negative value makes mktime work out daylight saving itself, so the expected clock fields
  // don't depend on the machine's time zone.
  t.tm_isdst = -1;
  return std::mktime(&t);
}

TEST(DataDos, LocalTimeInTwoSecondStepsClampedTo1980Through2107) {
  struct caso {
    std::int64_t mtime;
    int ano, mes, dia, hora, min, seg;
  };
  // An odd second is rounded down, 37 to 36, and times outside the range become its first or last
  // moment. An mtime of 0 falls before 1980 in every time zone.
  for (const auto& c : std::vector<caso>{{local(2024, 3, 10, 14, 22, 37), 2024, 3, 10, 14, 22, 36},
                                         {0, 1980, 1, 1, 0, 0, 0},
                                         {local(1979, 12, 31, 23, 59, 59), 1980, 1, 1, 0, 0, 0},
                                         {local(2150, 1, 1, 0, 0, 0), 2107, 12, 31, 23, 59, 58}}) {
    const DataDos d = dataDos(c.mtime);
    // The date packs 7 bits of years since 1980, 4 of month and 5 of day; 7 bits reach 127, hence
    // the last year 2107.
    EXPECT_EQ((d.data >> 9) + 1980, c.ano) << c.mtime;
    EXPECT_EQ((d.data >> 5) & 0xF, c.mes) << c.mtime;
    EXPECT_EQ(d.data & 0x1F, c.dia) << c.mtime;
    EXPECT_EQ(d.hora >> 11, c.hora) << c.mtime;
    EXPECT_EQ((d.hora >> 5) & 0x3F, c.min) << c.mtime;
    // Five bits can't hold 60 seconds, so the field counts pairs: 37 is stored as 18 and read back
    // as 36.
    EXPECT_EQ((d.hora & 0x1F) * 2, c.seg) << c.mtime;
  }
}

TEST(NomeUtf8, FlagOnlyForValidUtf8BeyondAscii) {
  struct caso {
    std::string nome;
    bool utf8;
  };
  // Plain ASCII needs no flag, and bytes that aren't valid UTF-8 must not claim it. The lone 0xC3
  // is a lead byte without its continuation.
  for (const auto& c : std::vector<caso>{{"Dados/a b.txt", false},
                                         {"Relatório/ação.txt", true},
                                         {"\xE6\x97\xA5\xE6\x9C\xAC.txt", true},
                                         {"\xF0\x9F\x93\x81", true},
                                         {"Relat\xF3rio.txt", false},  // Latin-1 bytes from an old file system
                                         {"\xC3", false},
                                         {"\xC0\xAF", false},         // overlong "/"
                                         {"\xED\xA0\x80", false}}) {  // a surrogate
    EXPECT_EQ(nomeUtf8(c.nome), c.utf8) << c.nome;
  }
}

}  // namespace
}  // namespace velmarin::zip::detail
