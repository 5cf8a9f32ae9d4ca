// Here the icon's host reads the picture itself, from its file: loading checks that the
// file is an icon file whose images all lie inside it, so that a broken file fails now
// instead of showing nothing later.

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/bandeja.h"
#include "platform/path.h"

namespace velmarin::platform {
namespace {

std::uint32_t le(const std::string& b, std::size_t pos, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[pos + i]);
  return v;
}

bool arquivoDeIcone(const std::string& b) {
  if (b.size() < 6 || le(b, 0, 2) != 0 || le(b, 2, 2) != 1) return false;
  const std::uint32_t n = le(b, 4, 2);
  if (n == 0 || b.size() < 6 + 16 * std::size_t{n}) return false;
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::size_t entrada = 6 + 16 * std::size_t{i};
    const std::uint64_t tamanho = le(b, entrada + 8, 4);
    const std::uint64_t inicio = le(b, entrada + 12, 4);
    if (tamanho == 0 || inicio + tamanho > b.size()) return false;
  }
  return true;
}

}  // namespace

base::Result<Icone> CarregarIcone(const std::filesystem::path& arquivo) {
  std::ifstream in(arquivo, std::ios::binary);
  if (!in) return base::fail("carregar ícone " + toUtf8(arquivo) + ": arquivo não encontrado");
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!arquivoDeIcone(bytes)) return base::fail("carregar ícone " + toUtf8(arquivo) + ": não é um arquivo de ícone");
  return Icone{.handle = nullptr, .arquivo = arquivo};
}

}  // namespace velmarin::platform
