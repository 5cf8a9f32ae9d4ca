/*
 * Checks how version texts are normalised and ordered, through tables of inputs and expected
 * results. Parts compare as numbers, not as text, and odd parts are tolerated rather than refused.
 */
#include "updater/version.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "updater/client.h"

namespace velmarin::updater {
namespace {

TEST(Versao, Normalizar) {
  struct Caso {
    std::string entrada, esperado;
  };
  // Spaces, a plus sign and leading zeros go from numeric parts; parts that are not numbers stay
  // as written, and a blank text becomes "0".
  const std::vector<Caso> casos = {
      {" 1.0.27 ", "1.0.27"},       {"01.0.28", "1.0.28"}, {"+1. 02 .3", "1.2.3"}, {"", "0"}, {"  ", "0"},
      {"2.0.0-beta", "2.0.0-beta"}, {"1.-0.x", "1.0.x"},   {"1..2", "1..2"},
  };
  for (const Caso& c : casos) EXPECT_EQ(Normalizar(c.entrada), c.esperado) << '"' << c.entrada << '"';
}

TEST(Versao, CompararEMaisNova) {
  struct Caso {
    std::string release, atual;
    int esperado;
  };
  const std::vector<Caso> casos = {
      {"1.0.28", "1.0.27", 1},   {"1.0.27", "1.0.27", 0},    {"1.1", "1.0.27", 1},    {"1.0.27.0", "1.0.27", 0},
      {"01.0.28", "1.0.27", 1},  {"2.0.0-beta", "2.0.0", 0}, {"1.0.x", "1.0.27", -1}, {"1.0.9", "1.0.10", -1},
      {"1.0.27", " 1.0.27 ", 0}, {"1.0.100", "1.0.27", 1},   {"0.9", "1.0.27", -1},   {"1.0.27.1", "1.0.27", 1},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.release + " vs " + c.atual);
    EXPECT_EQ(Comparar(c.release, c.atual), c.esperado);
    // Swapping the sides must flip the sign, and equal versions are not newer.
    EXPECT_EQ(Comparar(c.atual, c.release), -c.esperado);
    EXPECT_EQ(MaisNova(Release{.version = c.release}, c.atual), c.esperado > 0);
  }
}

}  // namespace
}  // namespace velmarin::updater
