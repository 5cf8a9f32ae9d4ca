#pragma once

// Small GIF files written byte by byte, so that a test states each frame's rectangle,
// pixels, delay and disposal exactly. Four colours: 0 red, 1 green, 2 blue, 3 transparent.
// The codes are written uncompressed: a clear code before every two pixels keeps the
// code width at three bits.

#include <cstdint>
#include <string>
#include <vector>

namespace velmarin::tray::teste {

struct Quadro {
  int x, y, largura, altura;
  std::vector<int> indices;  // largura x altura palette indices, top row first
  int atraso = 0;            // hundredths of a second
  int disposicao = 0;
};

inline void u16(std::string& out, int v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}

inline std::string lzwSemCompressao(const std::vector<int>& indices) {
  constexpr int kClear = 4, kFim = 5;
  std::vector<int> codigos;
  for (std::size_t i = 0; i < indices.size(); ++i) {
    if (i % 2 == 0) codigos.push_back(kClear);
    codigos.push_back(indices[i]);
  }
  codigos.push_back(kFim);
  std::string bytes;
  std::uint32_t acumulado = 0;
  int bits = 0;
  for (int c : codigos) {
    acumulado |= static_cast<std::uint32_t>(c) << bits;
    bits += 3;
    while (bits >= 8) {
      bytes += static_cast<char>(acumulado & 0xFF);
      acumulado >>= 8;
      bits -= 8;
    }
  }
  if (bits > 0) bytes += static_cast<char>(acumulado & 0xFF);
  std::string out(1, '\x02');  // minimum code size
  for (std::size_t i = 0; i < bytes.size(); i += 255) {
    const std::string bloco = bytes.substr(i, 255);
    out += static_cast<char>(bloco.size());
    out += bloco;
  }
  out += '\0';
  return out;
}

inline std::string gif(int largura, int altura, const std::vector<Quadro>& quadros) {
  std::string out = "GIF89a";
  u16(out, largura);
  u16(out, altura);
  out += '\x91';  // a global table of four colours
  out += '\0';
  out += '\0';
  out += std::string("\xFF\x00\x00\x00\xFF\x00\x00\x00\xFF\x00\x00\x00", 12);
  for (const Quadro& q : quadros) {
    out += "\x21\xF9\x04";
    out += static_cast<char>((q.disposicao << 2) | 1);  // transparent index given
    u16(out, q.atraso);
    out += '\x03';
    out += '\0';
    out += '\x2C';
    u16(out, q.x);
    u16(out, q.y);
    u16(out, q.largura);
    u16(out, q.altura);
    out += '\0';
    out += lzwSemCompressao(q.indices);
  }
  out += '\x3B';
  return out;
}

}  // namespace velmarin::tray::teste
