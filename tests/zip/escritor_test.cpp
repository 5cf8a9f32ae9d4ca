// The writer on archives kept in memory: pieces of a member deflated apart and
// stitched, the same bytes whatever the number of workers, sources that change
// size, and the read-back that catches any byte other than the one written.

#include "zip/zip.h"

#include <cstring>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testkit/testkit.h"
#include "zip/escrita.h"
#include "zip/formato.h"

namespace velmarin::zip {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using namespace teste;

TEST(Escritor, SameBytesWhateverTheNumberOfWorkers) {
  const auto membros = membrosDeBorda();
  const auto um = escrever(membros, {.workers = 1, .bloco = kBlocoTeste});
  ASSERT_TRUE(um.fim);
  for (const unsigned workers : {2u, 3u, 8u}) {
    const auto outro = escrever(membros, {.workers = workers, .bloco = kBlocoTeste});
    ASSERT_TRUE(outro.fim);
    EXPECT_TRUE(outro.arquivo == um.arquivo) << workers << " workers";
  }
}

TEST(Escritor, EachPieceIsPrimedWithTheBytesBeforeIt) {
  // A 20 KiB pattern repeated: within Deflate's window every repetition is one
  // match, but a piece that started without the bytes before it would have to
  // spell the pattern out again in each of its 16 pieces.
  const std::string padrao = aleatorio(20 * 1024);
  std::string dados;
  while (dados.size() < 16 * kBlocoTeste) dados += padrao;
  dados.resize(16 * kBlocoTeste);

  const auto inteiro = escrever({{"d", dados}}, {.bloco = dados.size()});
  const auto emPedacos = escrever({{"d", dados}}, {.bloco = kBlocoTeste});
  ASSERT_TRUE(inteiro.fim);
  ASSERT_TRUE(emPedacos.fim);
  EXPECT_LT(emPedacos.arquivo.size(), inteiro.arquivo.size() + 16 * 64)
      << "one piece: " << inteiro.arquivo.size() << " bytes";
}

TEST(Escritor, SourceThatGivesOtherThanItsSizeFails) {
  struct caso {
    const char* nome;
    std::size_t declarado;
    std::size_t dados;
  };
  for (const auto& c : std::vector<caso>{{"shrank", 100, 99},
                                         {"shrank to nothing", 5, 0},
                                         {"grew", 100, 101},
                                         {"grew from nothing", 0, 1},
                                         {"grew past a piece", kBlocoTeste, kBlocoTeste + 1},
                                         {"shrank by a piece", 3 * kBlocoTeste, 2 * kBlocoTeste}}) {
    SCOPED_TRACE(c.nome);
    memoria m;
    memoria::releitura releitura(m);
    Escritor z(m, releitura, {.bloco = kBlocoTeste}, {});
    const std::string dados = texto(c.dados);
    fonte f(dados);
    auto r = z.adicionar({.nome = "x", .tamanho = c.declarado}, f);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::is(r.error(), ErrTamanhoMudou)) << r.error().text();
    auto fim = z.fechar();
    ASSERT_FALSE(fim);
    EXPECT_TRUE(base::is(fim.error(), ErrTamanhoMudou));
  }
}

TEST(Escritor, AnArchiveWithoutMembersIsTheEndRecordAlone) {
  const auto r = escrever({});
  ASSERT_TRUE(r.fim);
  EXPECT_EQ(r.arquivo, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
}

// Where things are in a one-member archive.
struct mapa {
  std::size_t dados, descritor, central, fim, tamanho;
};
mapa mapear(const std::string& a) {
  const auto* p = reinterpret_cast<const unsigned char*>(a.data());
  mapa m{};
  m.tamanho = a.size();
  m.fim = a.size() - 22;
  m.central = detail::le32(p + m.fim + 16);
  m.descritor = m.central - 16;
  m.dados = 30 + detail::le16(p + 26) + detail::le16(p + 28);
  return m;
}

TEST(Escritor, ReadingBackFindsAnyByteOtherThanTheOneWritten) {
  const std::vector<membro> membros{{"a.txt", texto(200 * 1024)}};
  const auto limpo = escrever(membros);
  ASSERT_TRUE(limpo.fim);
  const mapa m = mapear(limpo.arquivo);

  struct caso {
    const char* onde;
    std::function<void(std::string&)> estragar;
  };
  const auto trocar = [](std::size_t i) { return [i](std::string& a) { a[i] = static_cast<char>(a[i] ^ 0x20); }; };
  for (const auto& c : std::vector<caso>{
           {"local header signature", trocar(0)},
           {"entry name", trocar(30)},
           {"deflated data", trocar(m.dados + (m.descritor - m.dados) / 2)},
           {"last byte of the data", trocar(m.descritor - 1)},
           {"descriptor CRC", trocar(m.descritor + 4)},
           {"central record size", trocar(m.central + 20)},
           {"central record mode", trocar(m.central + 40)},
           {"end record count", trocar(m.fim + 10)},
           {"bytes after the end", [](std::string& a) { a += "x"; }},
       }) {
    SCOPED_TRACE(c.onde);
    memoria mem;
    bool feito = false;
    // Once the whole archive has been handed over, before it is read back.
    mem.aoDescarregar = [&](std::string& a) {
      if (!feito && a.size() == m.tamanho) {
        c.estragar(a);
        feito = true;
      }
    };
    const auto r = escrever(membros, {.bloco = kBlocoTeste}, mem);
    ASSERT_TRUE(feito);
    ASSERT_FALSE(r.fim);
    EXPECT_THAT(r.fim.error().text(), StartsWith("arquivo gerado não confere: "));
  }
}

}  // namespace
}  // namespace velmarin::zip
