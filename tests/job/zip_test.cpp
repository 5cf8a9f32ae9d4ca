// Archive writing: entry names and order, duplicate names, headers, failure and
// cancellation paths, checked with libzip's reader and Info-ZIP's unzip.

#include "job/zip.h"

#include <zip.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell.h"
#include "testkit/testkit.h"

namespace velmarin::job {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

using testshell::executar;

// Info-ZIP's own integrity test of every entry (CRC and Deflate stream).
void esperarIntegro(const fs::path& arquivo) {
  const auto r = executar("unzip -t '" + arquivo.string() + "'");
  EXPECT_EQ(r.status, 0) << r.texto;
}

// What libzip reads back from an archive, entry by entry.
struct entrada {
  std::string nome;
  std::string conteudo;
  zip_uint16_t metodo;
  std::time_t mtime;
  zip_uint8_t sistema;
  zip_uint32_t atributos;
};

std::vector<entrada> ler(const fs::path& arquivo) {
  int erro = 0;
  zip_t* za = zip_open(arquivo.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &erro);
  if (za == nullptr) {
    ADD_FAILURE() << "zip_open failed with " << erro;
    return {};
  }
  std::vector<entrada> out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, i, 0, &st);
    entrada e{st.name, std::string(st.size, '\0'), st.comp_method, st.mtime, 0, 0};
    zip_file_get_external_attributes(za, i, 0, &e.sistema, &e.atributos);
    zip_file_t* f = zip_fopen_index(za, i, 0);
    EXPECT_EQ(zip_fread(f, e.conteudo.data(), st.size), static_cast<zip_int64_t>(st.size));
    zip_fclose(f);
    out.push_back(std::move(e));
  }
  zip_discard(za);
  return out;
}

std::vector<std::string> nomes(const std::vector<entrada>& es) {
  std::vector<std::string> out;
  for (const auto& e : es) out.push_back(e.nome);
  return out;
}

// Collects the reported lines.
struct relatorio {
  std::vector<std::string> linhas;
  Reporter reporter() {
    return [this](const std::string& l) { linhas.push_back(l); };
  }
};

std::vector<std::string> conteudoPasta(const fs::path& pasta) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(pasta)) out.push_back(e.path().filename().string());
  std::ranges::sort(out);
  return out;
}

// Bytes that Deflate cannot shrink, made quickly and the same on every run.
void escreverIncompressivel(const fs::path& caminho, std::size_t tamanho) {
  std::ofstream out(caminho, std::ios::binary | std::ios::trunc);
  std::vector<std::uint64_t> bloco(512 * 1024);
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (std::size_t escrito = 0; escrito < tamanho; escrito += bloco.size() * 8) {
    for (auto& v : bloco) x ^= x << 13, x ^= x >> 7, x ^= x << 17, v = x;
    out.write(reinterpret_cast<const char*>(bloco.data()), static_cast<std::streamsize>(bloco.size() * 8));
  }
  ASSERT_TRUE(out.good());
}

TEST(FormatBytes, UnitsAndRounding) {
  struct caso {
    std::int64_t n;
    const char* texto;
  };
  for (const auto& c : std::vector<caso>{{-5, "-5 B"},
                                         {0, "0 B"},
                                         {1023, "1023 B"},
                                         {1024, "1.0 KB"},
                                         {1536, "1.5 KB"},
                                         {1048575, "1024.0 KB"},
                                         {1048576, "1.0 MB"},
                                         {1073741823, "1024.0 MB"},
                                         {1073741824, "1.00 GB"},
                                         {5905580032, "5.50 GB"}}) {
    EXPECT_EQ(formatBytes(c.n), c.texto) << c.n;
  }
}

// A tree that exercises naming: nested folders sorted per folder, an empty
// folder, a symbolic link back to the top, the same name in two cases, and
// single files whose names clash without regard to case.
class ZipItensTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "Dados" / "sub");
    fs::create_directories(dir / "Dados" / "vazio" / "mais");
    testkit::writeFile(dir / "Dados" / "sub" / "a.txt", "sub a\n");
    testkit::writeFile(dir / "Dados" / "sub.txt", "sub txt\n");
    testkit::writeFile(dir / "Dados" / "B.txt", "upper B\n");
    testkit::writeFile(dir / "Dados" / "b.txt", "lower b\n");
    fs::create_directory_symlink(dir / "Dados", dir / "Dados" / "volta");
    fs::create_directories(dir / "A");
    fs::create_directories(dir / "B");
    testkit::writeFile(dir / "A" / "x.txt", "from A\n");
    testkit::writeFile(dir / "B" / "X.TXT", "from B\n");
    testkit::writeFile(dir / "A" / "Relatório.txt", "acento minúsculo\n");
    testkit::writeFile(dir / "B" / "RELATÓRIO.TXT", "acento maiúsculo\n");
    fs::create_directories(destino);
  }

  testkit::TempDir dir;
  fs::path destino = dir / "destino";
  fs::path arquivo = destino / "backup.zip";
  relatorio rel;
};

TEST_F(ZipItensTest, EntriesInOrderWithCaseInsensitiveDuplicatesSkipped) {
  const std::vector<zipItem> itens{
      {"arquivo", "  " + (dir / "A" / "x.txt").string() + "  "},
      {"arquivo", (dir / "B" / "X.TXT").string()},
      {"arquivo", "   "},
      {"arquivo", (dir / "A" / "Relatório.txt").string()},
      {"arquivo", (dir / "B" / "RELATÓRIO.TXT").string()},
      {"pasta", (dir / "Dados").string() + "/"},
  };
  ASSERT_TRUE(zipItens(base::Context::Background(), arquivo, itens, rel.reporter()));

  const auto es = ler(arquivo);
  const std::vector<std::string> esperados{"x.txt", "Relatório.txt", "Dados/B.txt", "Dados/sub/a.txt", "Dados/sub.txt"};
  EXPECT_THAT(nomes(es), ElementsAreArray(esperados));
  EXPECT_EQ(es[0].conteudo, "from A\n");
  EXPECT_EQ(es[2].conteudo, "upper B\n");
  std::vector<std::string> linhas;
  for (const auto& n : esperados) linhas.push_back("Compactado " + n);
  EXPECT_EQ(rel.linhas, linhas);
  EXPECT_THAT(conteudoPasta(destino), ElementsAre("backup.zip"));
  esperarIntegro(arquivo);
}

TEST_F(ZipItensTest, HeadersCarryDeflateTimeAndMode) {
  const fs::path f = dir / "A" / "x.txt";
  const fs::path vazio = dir / "A" / "vazio.txt";
  testkit::writeFile(vazio, "");
  // An even second: zip headers keep local time in two-second steps.
  std::tm quando{};
  quando.tm_year = 2024 - 1900, quando.tm_mon = 2, quando.tm_mday = 10;
  quando.tm_hour = 14, quando.tm_min = 22, quando.tm_sec = 36, quando.tm_isdst = -1;
  const std::time_t t = std::mktime(&quando);
  const auto ft = std::chrono::file_clock::from_sys(std::chrono::system_clock::from_time_t(t));
  fs::last_write_time(f, ft);
  fs::permissions(f, fs::perms::owner_read | fs::perms::group_read);

  ASSERT_TRUE(zipItens(base::Context::Background(), arquivo, {{"arquivo", f.string()}, {"arquivo", vazio.string()}},
                       rel.reporter()));
  const auto es = ler(arquivo);
  ASSERT_EQ(es.size(), 2u);
  EXPECT_EQ(es[0].metodo, ZIP_CM_DEFLATE);
  EXPECT_EQ(es[0].mtime, t);
  EXPECT_EQ(es[0].sistema, ZIP_OPSYS_UNIX);
  EXPECT_EQ(es[0].atributos >> 16, 0100440u);
  EXPECT_EQ(es[0].atributos & 0x01, 0x01u) << "read-only flag for a file without write permission";
  EXPECT_EQ(es[1].conteudo, "");
  const auto listagem = executar("unzip -Z -T '" + arquivo.string() + "'");
  EXPECT_THAT(listagem.texto, ::testing::HasSubstr("-r--r-----"));
  EXPECT_THAT(listagem.texto, ::testing::HasSubstr("20240310.142236"));
  esperarIntegro(arquivo);
}

TEST_F(ZipItensTest, MissingItemFailsWithSystemErrorAndLeavesOlderArchive) {
  testkit::writeFile(arquivo, "older archive");
  const fs::path sumido = dir / "nao-existe";
  for (const auto* tipo : {"arquivo", "pasta"}) {
    SCOPED_TRACE(tipo);
    const std::vector<zipItem> itens{{"arquivo", (dir / "A" / "x.txt").string()}, {tipo, sumido.string()}};
    auto r = zipItens(base::Context::Background(), arquivo, itens, rel.reporter());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "open " + sumido.string() + ": no such file or directory");
    EXPECT_EQ(testkit::readFile(arquivo), "older archive");
    EXPECT_THAT(conteudoPasta(destino), ElementsAre("backup.zip"));
  }
  EXPECT_THAT(rel.linhas, IsEmpty());
}

TEST_F(ZipItensTest, UnusableItemsFail) {
  struct caso {
    zipItem item;
    std::string erro;
  };
  const fs::path pasta = dir / "A";
  const fs::path arq = dir / "A" / "x.txt";
  for (const auto& c : std::vector<caso>{
           {{"arquivo", pasta.string()}, "read " + pasta.string() + ": is a directory"},
           {{"pasta", arq.string()}, "open " + arq.string() + ": not a directory"},
       }) {
    auto r = zipItens(base::Context::Background(), arquivo, {c.item}, rel.reporter());
    ASSERT_FALSE(r) << c.item.caminho;
    EXPECT_EQ(r.error().text(), c.erro);
    EXPECT_THAT(conteudoPasta(destino), IsEmpty());
  }
}

TEST_F(ZipItensTest, ArchiveThatCannotBeCreatedFails) {
  const fs::path semPasta = dir / "sem-pasta" / "backup.zip";
  auto r =
      zipItens(base::Context::Background(), semPasta, {{"arquivo", (dir / "A" / "x.txt").string()}}, rel.reporter());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "open " + semPasta.string() + ": no such file or directory");
  EXPECT_FALSE(fs::exists(dir / "sem-pasta"));
}

TEST_F(ZipItensTest, NothingToPackGivesAnEmptyArchiveOverTheOlderOne) {
  testkit::writeFile(arquivo, "older archive");
  fs::create_directories(dir / "so-vazias" / "a" / "b");
  ASSERT_TRUE(zipItens(base::Context::Background(), arquivo, {{"pasta", (dir / "so-vazias").string()}, {"arquivo", ""}},
                       rel.reporter()));
  EXPECT_THAT(ler(arquivo), IsEmpty());
  EXPECT_THAT(conteudoPasta(destino), ElementsAre("backup.zip"));
  const auto r = executar("unzip -l '" + arquivo.string() + "'");
  EXPECT_THAT(r.texto, ::testing::HasSubstr("zipfile is empty"));
}

TEST_F(ZipItensTest, ReplacesAnOlderArchiveOnSuccess) {
  testkit::writeFile(arquivo, "older archive");
  ASSERT_TRUE(
      zipItens(base::Context::Background(), arquivo, {{"arquivo", (dir / "A" / "x.txt").string()}}, rel.reporter()));
  EXPECT_THAT(nomes(ler(arquivo)), ElementsAre("x.txt"));
  EXPECT_THAT(conteudoPasta(destino), ElementsAre("backup.zip"));
  esperarIntegro(arquivo);
}

TEST_F(ZipItensTest, CancelDuringALargeFileStopsAtOnceAndLeavesOlderArchive) {
  testkit::writeFile(arquivo, "older archive");
  const fs::path grande = dir / "grande.bin";
  // Packing all of it takes several seconds even on a fast machine; a cancelled
  // run must end long before that.
  escreverIncompressivel(grande, 256u << 20);

  auto ctx = base::Context::Background().withCancel();
  std::atomic<std::chrono::steady_clock::time_point> cancelado{};
  // Cancels once libzip's temporary file shows that the large entry is being
  // compressed (it is the second entry; the first is done by then).
  std::jthread vigia([&](std::stop_token st) {
    while (!st.stop_requested()) {
      for (const auto& e : fs::directory_iterator(destino)) {
        if (e.path() != arquivo && fs::file_size(e.path()) > (4u << 20)) {
          cancelado = std::chrono::steady_clock::now();
          ctx.cancel();
          return;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  auto r = zipItens(ctx, arquivo, {{"arquivo", (dir / "A" / "x.txt").string()}, {"arquivo", grande.string()}},
                    rel.reporter());
  const auto fim = std::chrono::steady_clock::now();
  vigia.request_stop();
  vigia.join();

  ASSERT_FALSE(r);
  EXPECT_TRUE(base::is(r.error(), base::ErrCanceled)) << r.error().text();
  ASSERT_NE(cancelado.load(), std::chrono::steady_clock::time_point{}) << "compression never reached the large file";
  EXPECT_LT(fim - cancelado.load(), std::chrono::milliseconds(1500));
  EXPECT_EQ(rel.linhas, std::vector<std::string>{"Compactado x.txt"});
  EXPECT_EQ(testkit::readFile(arquivo), "older archive");
  EXPECT_THAT(conteudoPasta(destino), ElementsAre("backup.zip"));
}

TEST(CtxReader, ReadsUntilCancelledThenFailsWithTheContextError) {
  testkit::TempDir dir;
  testkit::writeFile(dir / "f", "abcdef");
  auto ctx = base::Context::Background().withCancel();
  auto leitor = ctxReader::abrir(ctx, dir / "f");
  ASSERT_TRUE(leitor);
  std::array<std::byte, 3> buf{};
  auto n = leitor->read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3u);
  ctx.cancel();
  auto depois = leitor->read(buf);
  ASSERT_FALSE(depois);
  EXPECT_EQ(depois.error().text(), "context canceled");

  auto sumido = ctxReader::abrir(ctx, dir / "g");
  ASSERT_FALSE(sumido);
  EXPECT_EQ(sumido.error().text(), "open " + (dir / "g").string() + ": no such file or directory");
}

}  // namespace
}  // namespace velmarin::job
