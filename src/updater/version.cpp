/*
 * Splits version texts at their dots and works on the pieces, either rewriting them in canonical
 * form or comparing them from left to right. Comparar passes both texts through Normalizar first,
 * so spaces around a piece are gone before the strict integer parser sees it. Nothing here reports
 * an error: a piece that is no integer stays as text in the canonical form and weighs 0 in the
 * order.
 */
#include "updater/version.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/text.h"

namespace velmarin::updater {
namespace {

// The pieces are views into texto, which must outlive them. Empty pieces are kept, so "1..2" gives
// "1", "" and "2".
std::vector<std::string_view> pedacos(std::string_view texto) {
  std::vector<std::string_view> out;
  for (std::size_t inicio = 0;;) {
    const std::size_t ponto = texto.find('.', inicio);
    out.push_back(texto.substr(inicio, ponto == std::string_view::npos ? std::string_view::npos : ponto - inicio));
    if (ponto == std::string_view::npos) return out;
    inicio = ponto + 1;
  }
}

// The value of an optional sign followed by decimal digits only.
std::optional<std::int64_t> inteiro(std::string_view texto) {
  // from_chars accepts a minus sign but not a plus, so the plus is dropped here.
  if (texto.starts_with('+')) texto.remove_prefix(1);
  std::int64_t v = 0;
  const auto [fim, ec] = std::from_chars(texto.data(), texto.data() + texto.size(), v);
  // Without the end check "0-beta" would pass as 0, because from_chars stops at the first
  // character it cannot use.
  if (texto.empty() || ec != std::errc() || fim != texto.data() + texto.size()) return std::nullopt;
  return v;
}

}  // namespace

std::string Normalizar(std::string_view versao) {
  versao = base::trim(versao);
  if (versao.empty()) return "0";
  std::string out;
  const std::vector<std::string_view> ps = pedacos(versao);
  for (std::size_t i = 0; i < ps.size(); ++i) {
    if (i > 0) out += '.';
    const std::string_view p = base::trim(ps[i]);
    const auto n = inteiro(p);
    out += n ? std::to_string(*n) : std::string(p);
  }
  return out;
}

int Comparar(std::string_view a, std::string_view b) {
  // pa and pb point into these strings, so they must stay named locals.
  const std::string na = Normalizar(a), nb = Normalizar(b);
  const std::vector<std::string_view> pa = pedacos(na), pb = pedacos(nb);
  for (std::size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    const std::int64_t x = i < pa.size() ? inteiro(pa[i]).value_or(0) : 0;
    const std::int64_t y = i < pb.size() ? inteiro(pb[i]).value_or(0) : 0;
    if (x != y) return x > y ? 1 : -1;
  }
  return 0;
}

}  // namespace velmarin::updater
