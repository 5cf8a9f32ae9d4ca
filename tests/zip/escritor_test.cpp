// The writer on archives kept in memory: pieces of a member deflated apart and
// stitched, the same bytes whatever the number of workers, sources that change
// size, and the read-back that catches any byte other than the one written.

#include "zip/zip.h"

#include <cstring>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testkit/testkit.h"
#include "zip/formato.h"
#include "zip/leitores.h"

namespace velmarin::zip {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::size_t kBlocoTeste = 64 * 1024;

// An archive in memory, written by the writer and read back by its reader.
class memoria final : public Saida {
 public:
  base::Result<> escrever(std::span<const std::byte> dados) override {
    std::lock_guard lock(mu_);
    dados_.append(reinterpret_cast<const char*>(dados.data()), dados.size());
    return {};
  }
  base::Result<> descarregar() override {
    std::lock_guard lock(mu_);
    if (aoDescarregar) aoDescarregar(dados_);
    return {};
  }
  std::string dados() const {
    std::lock_guard lock(mu_);
    return dados_;
  }

  // Reads the archive from its start.
  class releitura final : public Leitor {
   public:
    explicit releitura(memoria& m) : m_(m) {}
    base::Result<std::size_t> ler(std::span<std::byte> buf) override {
      std::lock_guard lock(m_.mu_);
      const std::size_t n = std::min(buf.size(), m_.dados_.size() - pos_);
      std::memcpy(buf.data(), m_.dados_.data() + pos_, n);
      pos_ += n;
      return n;
    }

   private:
    memoria& m_;
    std::size_t pos_ = 0;
  };

  // Called under the archive's lock each time written bytes are handed over.
  std::function<void(std::string&)> aoDescarregar;

 private:
  mutable std::mutex mu_;
  std::string dados_;
};

// A member's bytes given a few thousand at a time, as a file may; `extra`
// bytes past its declared size when it "grows", fewer when `falta` is set.
class fonte final : public Leitor {
 public:
  explicit fonte(std::string_view dados) : dados_(dados) {}
  base::Result<std::size_t> ler(std::span<std::byte> buf) override {
    const std::size_t n = std::min({buf.size(), dados_.size() - pos_, std::size_t{7000}});
    std::memcpy(buf.data(), dados_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string_view dados_;
  std::size_t pos_ = 0;
};

// Text that compresses like logs do, the same on every run.
std::string texto(std::size_t n, std::uint64_t semente = 1) {
  static const char* palavras[] = {"backup ", "empresa ", "nota ", "fiscal ", "2026-10-15 ", "ok\n", "valor ", "R$ "};
  std::string s;
  std::uint64_t x = semente;
  while (s.size() < n) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    s += palavras[x % std::size(palavras)];
    s += std::to_string(x % 1000);
  }
  s.resize(n);
  return s;
}

std::string aleatorio(std::size_t n) {
  std::string s(n, '\0');
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (auto& c : s) x ^= x << 13, x ^= x >> 7, x ^= x << 17, c = static_cast<char>(x >> 56);
  return s;
}

struct membro {
  std::string nome;
  std::string dados;
};

struct resultado {
  std::string arquivo;
  base::Result<> fim;
  std::vector<std::string> gravados;
};

resultado escrever(const std::vector<membro>& membros, Opcoes opcoes, memoria& m) {
  memoria::releitura releitura(m);
  resultado r{.arquivo = {}, .fim = {}, .gravados = {}};
  {
    Escritor z(m, releitura, opcoes, [&](const Membro& g) { r.gravados.push_back(g.nome); });
    for (const auto& mb : membros) {
      fonte f(mb.dados);
      auto a = z.adicionar({.nome = mb.nome, .tamanho = mb.dados.size(), .mtime = 1'700'000'000, .modo = 0100640}, f);
      if (!a) {
        r.fim = a;
        break;
      }
    }
    if (r.fim) r.fim = z.fechar();
  }
  r.arquivo = m.dados();
  return r;
}

resultado escrever(const std::vector<membro>& membros, Opcoes opcoes = {.bloco = kBlocoTeste}) {
  memoria m;
  return escrever(membros, opcoes, m);
}

// Members whose sizes fall on and around the piece boundaries.
std::vector<membro> membrosDeBorda() {
  std::vector<membro> v;
  for (const std::size_t n :
       {std::size_t{0}, std::size_t{1}, kBlocoTeste - 1, kBlocoTeste, kBlocoTeste + 1, 3 * kBlocoTeste + 5}) {
    v.push_back({"texto-" + std::to_string(n) + ".txt", texto(n, n + 1)});
  }
  v.push_back({"ruido.bin", aleatorio(2 * kBlocoTeste + 17)});
  v.push_back({"Relatório Anual/ação 1.txt", texto(1000)});
  return v;
}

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
