#pragma once

// Our archives read back by the tests themselves where no independent reader runs (under
// Wine, where unzip, 7-Zip, bsdtar and Python are Linux programs): the end records, ZIP64
// ones included, the central directory, and each member's Deflate data inflated with zlib
// and checked against its CRC-32 and size. Only what the writer lays out is read: one disk,
// Deflate only, sizes from the central directory.

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velmarin::job::testlido {

namespace fs = std::filesystem;

struct Membro {
  std::string nome;
  bool utf8 = false;
  int metodo = 0;
  std::uint32_t crc = 0;
  std::uint64_t comprimido = 0;
  std::uint64_t tamanho = 0;
  std::uint64_t offset = 0;  // of its local header
};

inline std::uint64_t le(const unsigned char* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

inline std::string lerEm(std::ifstream& in, std::uint64_t pos, std::size_t n) {
  std::string s(n, '\0');
  in.clear();
  in.seekg(static_cast<std::streamoff>(pos));
  in.read(s.data(), static_cast<std::streamsize>(n));
  if (static_cast<std::size_t>(in.gcount()) != n) s.resize(static_cast<std::size_t>(in.gcount()));
  return s;
}

// The members the central directory lists, in order; a failure of the test when the end
// records or the directory do not parse.
inline std::vector<Membro> membros(const fs::path& arquivo) {
  std::ifstream in(arquivo, std::ios::binary);
  const std::uint64_t total = fs::file_size(arquivo);
  const std::uint64_t cauda = std::min<std::uint64_t>(total, 65535 + 22);
  const std::string fim = lerEm(in, total - cauda, cauda);
  const auto u = [](const std::string& s, std::size_t at) { return reinterpret_cast<const unsigned char*>(&s[at]); };
  std::size_t eocd = std::string::npos;
  for (std::size_t i = fim.size() >= 22 ? fim.size() - 22 : std::string::npos; i != std::string::npos; --i) {
    if (le(u(fim, i), 4) == 0x06054b50) {
      eocd = i;
      break;
    }
    if (i == 0) break;
  }
  if (eocd == std::string::npos) {
    ADD_FAILURE() << arquivo << ": no end of central directory record";
    return {};
  }
  std::uint64_t entradas = le(u(fim, eocd + 10), 2);
  std::uint64_t tamanhoCentral = le(u(fim, eocd + 12), 4);
  std::uint64_t inicioCentral = le(u(fim, eocd + 16), 4);
  if (eocd >= 20 && le(u(fim, eocd - 20), 4) == 0x07064b50) {
    const std::string z = lerEm(in, le(u(fim, eocd - 12), 8), 56);
    if (z.size() != 56 || le(u(z, 0), 4) != 0x06064b50) {
      ADD_FAILURE() << arquivo << ": ZIP64 locator points at no ZIP64 end record";
      return {};
    }
    entradas = le(u(z, 32), 8);
    tamanhoCentral = le(u(z, 40), 8);
    inicioCentral = le(u(z, 48), 8);
  }
  const std::string central = lerEm(in, inicioCentral, tamanhoCentral);
  std::vector<Membro> out;
  for (std::size_t at = 0; out.size() < entradas;) {
    if (at + 46 > central.size() || le(u(central, at), 4) != 0x02014b50) {
      ADD_FAILURE() << arquivo << ": central record " << out.size() << " missing";
      return out;
    }
    const unsigned char* r = u(central, at);
    Membro m;
    m.utf8 = (le(r + 8, 2) & 0x0800) != 0;
    m.metodo = static_cast<int>(le(r + 10, 2));
    m.crc = static_cast<std::uint32_t>(le(r + 16, 4));
    m.comprimido = le(r + 20, 4);
    m.tamanho = le(r + 24, 4);
    m.offset = le(r + 42, 4);
    const std::size_t nome = le(r + 28, 2), extra = le(r + 30, 2), comentario = le(r + 32, 2);
    m.nome = central.substr(at + 46, nome);
    // The ZIP64 field holds, in this order, each value whose 32-bit field is full.
    for (std::size_t e = at + 46 + nome; e + 4 <= at + 46 + nome + extra;) {
      const std::size_t id = le(u(central, e), 2), n = le(u(central, e + 2), 2);
      if (id == 0x0001) {
        std::size_t campo = e + 4;
        for (std::uint64_t* v : {&m.tamanho, &m.comprimido, &m.offset}) {
          if (*v == 0xFFFFFFFF) *v = le(u(central, campo), 8), campo += 8;
        }
      }
      e += 4 + n;
    }
    out.push_back(m);
    at += 46 + nome + extra + comentario;
  }
  return out;
}

// Inflates a member's data, handing its bytes over in pieces; false (with a failure of the
// test) when the stream is damaged or its CRC-32 or size differ from the central record's.
inline bool inflar(const fs::path& arquivo, const Membro& m,
                   const std::function<void(const char*, std::size_t)>& dados) {
  std::ifstream in(arquivo, std::ios::binary);
  const std::string local = lerEm(in, m.offset, 30);
  const auto* l = reinterpret_cast<const unsigned char*>(local.data());
  if (local.size() != 30 || le(l, 4) != 0x04034b50 || m.metodo != 8) {
    ADD_FAILURE() << m.nome << ": no local header, or not Deflate";
    return false;
  }
  in.clear();
  in.seekg(static_cast<std::streamoff>(m.offset + 30 + le(l + 26, 2) + le(l + 28, 2)));
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return false;
  std::vector<char> entrada(1 << 20), saida(1 << 20);
  std::uint64_t lidos = 0, tamanho = 0;
  uLong crc = crc32(0, nullptr, 0);
  int r = Z_OK;
  while (r != Z_STREAM_END) {
    // Past the member's compressed bytes inflate only empties its window.
    if (z.avail_in == 0 && lidos < m.comprimido) {
      in.read(entrada.data(),
              static_cast<std::streamsize>(std::min<std::uint64_t>(entrada.size(), m.comprimido - lidos)));
      z.next_in = reinterpret_cast<Bytef*>(entrada.data());
      z.avail_in = static_cast<uInt>(in.gcount());
      lidos += z.avail_in;
    }
    z.next_out = reinterpret_cast<Bytef*>(saida.data());
    z.avail_out = static_cast<uInt>(saida.size());
    r = inflate(&z, Z_NO_FLUSH);
    if (r != Z_OK && r != Z_STREAM_END) break;
    const std::size_t n = saida.size() - z.avail_out;
    crc = crc32(crc, reinterpret_cast<const Bytef*>(saida.data()), static_cast<uInt>(n));
    tamanho += n;
    dados(saida.data(), n);
  }
  inflateEnd(&z);
  EXPECT_EQ(r, Z_STREAM_END) << m.nome << ": Deflate stream damaged or cut short";
  EXPECT_EQ(crc, m.crc) << m.nome;
  EXPECT_EQ(tamanho, m.tamanho) << m.nome;
  return r == Z_STREAM_END && crc == m.crc && tamanho == m.tamanho;
}

// Every member inflates to its CRC-32 and size.
inline void esperarIntegro(const fs::path& arquivo) {
  for (const auto& m : membros(arquivo)) inflar(arquivo, m, [](const char*, std::size_t) {});
}

// Each member as the Linux tests' Python reader describes it: name, UTF-8 flag, method and
// content.
inline std::vector<nlohmann::json> listar(const fs::path& arquivo) {
  std::vector<nlohmann::json> out;
  for (const auto& m : membros(arquivo)) {
    std::string conteudo;
    inflar(arquivo, m, [&](const char* p, std::size_t n) { conteudo.append(p, n); });
    out.push_back({{"nome", m.nome}, {"utf8", m.utf8}, {"metodo", m.metodo}, {"conteudo", conteudo}});
  }
  return out;
}

// The archive lists exactly the expected names in order, and each member to read holds its
// source file's bytes.
template <typename Esperada>
void conferir(const fs::path& arquivo, const std::vector<Esperada>& esperadas) {
  const auto ms = membros(arquivo);
  std::vector<std::string> nomes, esperados;
  for (const auto& m : ms) nomes.push_back(m.nome);
  for (const auto& e : esperadas) esperados.push_back(e.nome);
  ASSERT_TRUE(nomes == esperados) << "the archive lists other names; first: "
                                  << (nomes.empty() ? std::string("none") : nomes.front());
  for (std::size_t i = 0; i < ms.size(); ++i) {
    if (!esperadas[i].ler) continue;
    std::ifstream fonte(esperadas[i].fonte, std::ios::binary);
    std::vector<char> buf;
    bool igual = true;
    inflar(arquivo, ms[i], [&](const char* p, std::size_t n) {
      buf.resize(n);
      fonte.read(buf.data(), static_cast<std::streamsize>(n));
      igual = igual && static_cast<std::size_t>(fonte.gcount()) == n && std::equal(buf.begin(), buf.end(), p);
    });
    EXPECT_TRUE(igual && fonte.peek() == std::char_traits<char>::eof()) << ms[i].nome << " differs from its source";
  }
}

}  // namespace velmarin::job::testlido
