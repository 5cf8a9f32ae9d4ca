// Our archives, written in memory, read back by readers independent of ours (Linux
// programs: unzip, 7-Zip, bsdtar and Python's zipfile).

#include <gtest/gtest.h>

#include "testkit/testkit.h"
#include "zip/escrita.h"
#include "zip/leitores.h"

namespace velmarin::zip {
namespace {

namespace fs = std::filesystem;
using namespace teste;

TEST(Escritor, PiecesOfEveryMemberReadBackByIndependentReaders) {
  const auto membros = membrosDeBorda();
  const auto r = escrever(membros);
  ASSERT_TRUE(r.fim) << r.fim.error().text();

  std::vector<std::string> nomes;
  for (const auto& mb : membros) nomes.push_back(mb.nome);
  EXPECT_EQ(r.gravados, nomes);

  testkit::TempDir dir;
  std::vector<testzip::Esperada> esperadas;
  for (std::size_t i = 0; i < membros.size(); ++i) {
    const fs::path f = dir / ("fonte-" + std::to_string(i));
    testkit::writeFile(f, membros[i].dados);
    esperadas.push_back({membros[i].nome, f});
  }
  testkit::writeFile(dir / "a.zip", r.arquivo);
  testzip::conferirComLeitores(dir / "a.zip", esperadas, dir / "manifesto");
}

}  // namespace
}  // namespace velmarin::zip
