/*
 * Encodes the records of a ZIP archive as little-endian byte strings, and decodes the small
 * integers needed to read them. The local header is made before a member's data and leaves its CRC
 * and sizes to the descriptor that follows the data; the central entry repeats them from the same,
 * by then complete, Registro. ZIP64 for the local header and descriptor is settled beforehand from
 * the expected size, while the central entry and the end records go by the final values.
 */
#include "zip/formato.h"

#include <ctime>
#include <limits>

namespace velmarin::zip::detail {

namespace {

constexpr std::uint32_t kAssinaturaDescritor = 0x08074b50;
constexpr std::uint32_t kAssinaturaFim64 = 0x06064b50;
constexpr std::uint32_t kAssinaturaLocalizador64 = 0x07064b50;

constexpr std::uint16_t kMetodoDeflate = 8;
// Bit 3 tells readers that the CRC and sizes follow the data.
constexpr std::uint16_t kFlagDescritor = 1 << 3;
constexpr std::uint16_t kFlagUtf8 = 1 << 11;
constexpr std::uint16_t kVersaoDeflate = 20;
constexpr std::uint16_t kVersaoZip64 = 45;
constexpr std::uint16_t kSistemaUnix = 3;

constexpr std::uint16_t kExtraZip64 = 0x0001;
constexpr std::uint16_t kExtraTempo = 0x5455;  // extended timestamp
constexpr std::uint8_t kTempoModificacao = 1;

constexpr std::uint32_t kSomenteLeitura = 0x01;  // MS-DOS attribute
constexpr std::uint32_t kDonoEscreve = 0200;

void put16(std::string& s, std::uint16_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>(v >> 8);
}
// Low half first: 0x08074b50 becomes the bytes 50 4b 07 08.
void put32(std::string& s, std::uint32_t v) {
  put16(s, static_cast<std::uint16_t>(v & 0xFFFF));
  put16(s, static_cast<std::uint16_t>(v >> 16));
}
void put64(std::string& s, std::uint64_t v) {
  put32(s, static_cast<std::uint32_t>(v & kMax32));
  put32(s, static_cast<std::uint32_t>(v >> 32));
}

// A 32-bit field, or its ZIP64 marker when the value does not fit.
std::uint32_t campo32(std::uint64_t v) { return v >= kMax32 ? kMax32 : static_cast<std::uint32_t>(v); }

// The extended timestamp holds a signed 32-bit Unix time; outside that range
// only the MS-DOS time is kept.
bool temTempoEstendido(std::int64_t mtime) { return mtime >= 0 && mtime <= std::numeric_limits<std::int32_t>::max(); }

void tempoEstendido(std::string& s, std::int64_t mtime) {
  if (!temTempoEstendido(mtime)) return;
  put16(s, kExtraTempo);
  // Five bytes of data: the flag byte and the 32-bit time.
  put16(s, 5);
  s += static_cast<char>(kTempoModificacao);
  put32(s, static_cast<std::uint32_t>(mtime));
}

// Used for both the local and the central header, so the two agree on how the name is encoded.
std::uint16_t flags(const Registro& r) { return kFlagDescritor | (nomeUtf8(r.nome) ? kFlagUtf8 : 0); }

// The comparison includes kMax32 itself, because that value in a 32-bit field is the ZIP64 marker.
bool zip64Central(const Registro& r) { return r.tamanho >= kMax32 || r.comprimido >= kMax32 || r.offset >= kMax32; }

// Gives the same answer for both headers: the offset is known from the start, and the writer
// refuses sizes that reach the limit without zip64Local.
std::uint16_t versao(const Registro& r) { return r.zip64Local || zip64Central(r) ? kVersaoZip64 : kVersaoDeflate; }

void dataEHora(std::string& s, std::int64_t mtime) {
  const DataDos d = dataDos(mtime);
  put16(s, d.hora);
  put16(s, d.data);
}

}  // namespace

// Errs on the side of ZIP64, since the header cannot be changed later: 4,290,000,000 bytes give
// 4,294,190,477 and stay 32-bit, while 4,291,000,000 give 4,295,191,453 and do not. The first test
// also keeps the sum from wrapping for huge sizes.
bool precisaZip64Local(std::uint64_t tamanho) {
  // Deflate stores what it cannot shrink in blocks of at most 64 KiB with a
  // 5-byte header, and each piece of a member ends with a 5-byte flush marker;
  // 1/1024 of the size plus 1 KiB is far above both.
  return tamanho >= kMax32 || tamanho + tamanho / 1024 + 1024 >= kMax32;
}

// Packs local time into two 16-bit words with two-second steps. 2024-03-15 13:45:31 gives the date
// (44 << 9) | (3 << 5) | 15 = 22639 and the time (13 << 11) | (45 << 5) | 15 = 28079, which reads
// back as 13:45:30.
DataDos dataDos(std::int64_t mtime) {
  std::tm t{};
  const auto tt = static_cast<std::time_t>(mtime);
  // A time that cannot be converted gets the same value as one before 1980, the earliest year the
  // format holds.
  if (localtime_r(&tt, &t) == nullptr || t.tm_year < 80) return {0, (1 << 5) | 1};         // 1980-01-01 00:00:00
  if (t.tm_year > 207) return {(23 << 11) | (59 << 5) | 29, (127 << 9) | (12 << 5) | 31};  // 2107-12-31 23:59:58
  return {static_cast<std::uint16_t>((t.tm_hour << 11) | (t.tm_min << 5) | (t.tm_sec / 2)),
          static_cast<std::uint16_t>(((t.tm_year - 80) << 9) | ((t.tm_mon + 1) << 5) | t.tm_mday)};
}

// True only for valid UTF-8 with at least one non-ASCII character. Plain ASCII needs no flag, and
// a malformed name must not claim one.
bool nomeUtf8(std::string_view nome) {
  bool ascii = true;
  for (std::size_t i = 0; i < nome.size();) {
    const auto c = static_cast<unsigned char>(nome[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    ascii = false;
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      // A continuation byte where a character should start, or a lead byte of 0xF8 and above.
      return false;
    }
    // The last continuation byte would be at i + n; a name ending in a lone C3 stops here instead
    // of being read past its end.
    if (i + n >= nome.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto cc = static_cast<unsigned char>(nome[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    constexpr std::uint32_t kMinimo[] = {0, 0x80, 0x800, 0x10000};
    // C3 A9 decodes to 0xE9 and passes; C0 AF decodes to 0x2F, below the two-byte minimum of 0x80,
    // and is refused.
    if (cp < kMinimo[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return !ascii;
}

std::string cabecalhoLocal(const Registro& r) {
  std::string extra;
  if (r.zip64Local) {
    // Both sizes, zero here: the data descriptor carries them.
    put16(extra, kExtraZip64);
    put16(extra, 16);
    put64(extra, 0);
    put64(extra, 0);
  }
  tempoEstendido(extra, r.mtime);

  std::string s;
  put32(s, kAssinaturaLocal);
  put16(s, versao(r));
  put16(s, flags(r));
  put16(s, kMetodoDeflate);
  dataEHora(s, r.mtime);
  put32(s, 0);  // CRC-32, in the descriptor
  // The marker sends readers to the extra field; without ZIP64 a plain zero stands until the
  // descriptor.
  const std::uint32_t tamanhos = r.zip64Local ? kMax32 : 0;
  put32(s, tamanhos);
  put32(s, tamanhos);
  // The cast cannot cut the length, because lerMembro refuses names longer than kMax16.
  put16(s, static_cast<std::uint16_t>(r.nome.size()));
  put16(s, static_cast<std::uint16_t>(extra.size()));
  return s + r.nome + extra;
}

std::string descritor(const Registro& r) {
  std::string s;
  put32(s, kAssinaturaDescritor);
  put32(s, r.crc);
  // The width follows the local header, not the actual sizes: 24 bytes in all with ZIP64, even if
  // the member ended up small, and 16 without.
  if (r.zip64Local) {
    put64(s, r.comprimido);
    put64(s, r.tamanho);
  } else {
    put32(s, static_cast<std::uint32_t>(r.comprimido));
    put32(s, static_cast<std::uint32_t>(r.tamanho));
  }
  return s;
}

std::string central(const Registro& r) {
  std::string extra;
  if (zip64Central(r)) {
    std::string valores;
    // Only values whose 32-bit field holds the marker go in, in this fixed order. A 100-byte
    // member at offset 5 GiB stores just its offset, 8 bytes.
    if (r.tamanho >= kMax32) put64(valores, r.tamanho);
    if (r.comprimido >= kMax32) put64(valores, r.comprimido);
    if (r.offset >= kMax32) put64(valores, r.offset);
    put16(extra, kExtraZip64);
    put16(extra, static_cast<std::uint16_t>(valores.size()));
    extra += valores;
  }
  tempoEstendido(extra, r.mtime);

  std::string s;
  put32(s, kAssinaturaCentral);
  // Naming Unix as the system is what makes readers take the upper half of the external attributes
  // as a Unix mode.
  put16(s, static_cast<std::uint16_t>((kSistemaUnix << 8) | kVersaoZip64));
  put16(s, versao(r));
  put16(s, flags(r));
  put16(s, kMetodoDeflate);
  dataEHora(s, r.mtime);
  put32(s, r.crc);
  put32(s, campo32(r.comprimido));
  put32(s, campo32(r.tamanho));
  put16(s, static_cast<std::uint16_t>(r.nome.size()));
  put16(s, static_cast<std::uint16_t>(extra.size()));
  put16(s, 0);  // comment
  put16(s, 0);  // disk
  put16(s, 0);  // internal attributes
  // Mode 0644 gives 0x01A40000; 0444 lacks the owner's write bit and gives 0x01240001, read-only
  // for MS-DOS readers too.
  put32(s, (r.modo << 16) | ((r.modo & kDonoEscreve) == 0 ? kSomenteLeitura : 0));
  put32(s, campo32(r.offset));
  return s + r.nome + extra;
}

// The ZIP64 records come before the classic end record, which is written in either case with
// markers for what does not fit. An archive without members gets only the 22-byte classic record.
std::string fim(std::uint64_t entradas, std::uint64_t inicioCentral, std::uint64_t tamanhoCentral) {
  std::string s;
  const bool zip64 = entradas >= kMax16 || inicioCentral >= kMax32 || tamanhoCentral >= kMax32;
  if (zip64) {
    // The ZIP64 record starts right after the directory; the locator below needs this position.
    const std::uint64_t inicioFim64 = inicioCentral + tamanhoCentral;
    put32(s, kAssinaturaFim64);
    put64(s, 44);  // the record's size after this field
    put16(s, static_cast<std::uint16_t>((kSistemaUnix << 8) | kVersaoZip64));
    put16(s, kVersaoZip64);
    put32(s, 0);  // this disk
    put32(s, 0);  // disk of the central directory
    // The count on this disk, then the total; equal, as the archive has one disk.
    put64(s, entradas);
    put64(s, entradas);
    put64(s, tamanhoCentral);
    put64(s, inicioCentral);

    put32(s, kAssinaturaLocalizador64);
    put32(s, 0);  // disk of the ZIP64 end record
    put64(s, inicioFim64);
    put32(s, 1);  // disks in all
  }
  const auto contagem = static_cast<std::uint16_t>(entradas >= kMax16 ? kMax16 : entradas);
  put32(s, kAssinaturaFim);
  put16(s, 0);
  put16(s, 0);
  put16(s, contagem);
  put16(s, contagem);
  put32(s, campo32(tamanhoCentral));
  put32(s, campo32(inicioCentral));
  put16(s, 0);  // comment
  return s;
}

// The caller must have two readable bytes at p, or four for le32.
std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(le16(p)) | (static_cast<std::uint32_t>(le16(p + 2)) << 16);
}

}  // namespace velmarin::zip::detail
