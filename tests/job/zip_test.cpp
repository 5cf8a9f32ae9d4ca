// Archive packing: entry names and order, duplicate names, headers, failure and
// cancellation paths, the walk's bounds, the read-back before the rename, and
// a table of archives (empty to over 4 GiB) read by independent readers.

#include "job/zip.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "leitura.h"
#include "platform/path.h"
#include "platform/system.h"
#include "relatorio.h"
#include "shell.h"
#include "testkit/testkit.h"
#include "zip/leitores.h"

namespace velmarin::job {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

using testshell::executar;

using testleitura::esperarIntegro;
using testleitura::listar;
using testleitura::nomes;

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
    const std::size_t n = std::min(bloco.size() * 8, tamanho - escrito);
    out.write(reinterpret_cast<const char*>(bloco.data()), static_cast<std::streamsize>(n));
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

// A name in the source's UTF-8 as a path (under Windows a narrow string is the
// code page's), and a path as the UTF-8 the items carry.
fs::path u8(std::string_view nome) { return platform::fromUtf8(nome); }
std::string utf8(const fs::path& p) { return platform::toUtf8(p); }

// A tree that exercises naming: nested folders sorted per folder, an empty
// folder, a symbolic link back to the top (not under Windows, whose C++ library
// makes none), the same name in two cases (one file under Windows), and single
// files whose names clash without regard to case.
class ZipItensTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "Dados" / "sub");
    fs::create_directories(dir / "Dados" / "vazio" / "mais");
    testkit::writeFile(dir / "Dados" / "sub" / "a.txt", "sub a\n");
    testkit::writeFile(dir / "Dados" / "sub.txt", "sub txt\n");
    testkit::writeFile(dir / "Dados" / "B.txt", "upper B\n");
    // Windows' file system takes both names for one file.
    if (!platform::kWindows) testkit::writeFile(dir / "Dados" / "b.txt", "lower b\n");
    if (!platform::kWindows) fs::create_directory_symlink(dir / "Dados", dir / "Dados" / "volta");
    fs::create_directories(dir / "A");
    fs::create_directories(dir / "B");
    testkit::writeFile(dir / "A" / "x.txt", "from A\n");
    testkit::writeFile(dir / "B" / "X.TXT", "from B\n");
    testkit::writeFile(dir / "A" / u8("Relatório.txt"), "acento minúsculo\n");
    testkit::writeFile(dir / "B" / u8("RELATÓRIO.TXT"), "acento maiúsculo\n");
    fs::create_directories(destino);
  }

  testkit::TempDir dir;
  fs::path destino = dir / "destino";
  fs::path arquivo = destino / "backup.zip";
  Relatorio rel;
};

TEST_F(ZipItensTest, EntriesInOrderWithCaseInsensitiveDuplicatesSkipped) {
  const std::vector<zipItem> itens{
      {"arquivo", "  " + (dir / "A" / "x.txt").string() + "  "},
      {"arquivo", (dir / "B" / "X.TXT").string()},
      {"arquivo", "   "},
      {"arquivo", utf8(dir / "A" / u8("Relatório.txt"))},
      {"arquivo", utf8(dir / "B" / u8("RELATÓRIO.TXT"))},
      {"pasta", (dir / "Dados").string() + "/"},
  };
  ASSERT_TRUE(zipItens(base::Context::Background(), arquivo, itens, rel.reporter()));

  const auto es = listar(arquivo);
  const std::vector<std::string> esperados{"x.txt", "Relatório.txt", "Dados/B.txt", "Dados/sub/a.txt", "Dados/sub.txt"};
  EXPECT_THAT(nomes(es), ElementsAreArray(esperados));
  ASSERT_EQ(es.size(), esperados.size());
  EXPECT_EQ(es[0]["conteudo"], "from A\n");
  EXPECT_EQ(es[1]["conteudo"], "acento minúsculo\n");
  EXPECT_EQ(es[2]["conteudo"], "upper B\n");
  EXPECT_EQ(es[0]["utf8"], false);
  EXPECT_EQ(es[1]["utf8"], true) << "the UTF-8 flag tells readers how to decode the name";
  std::vector<std::string> linhas;
  for (const auto& n : esperados) linhas.push_back("Compactado " + n);
  EXPECT_EQ(rel.linhas(), linhas);
  EXPECT_THAT(conteudoPasta(destino), ElementsAre("backup.zip"));
  esperarIntegro(arquivo);
}

TEST_F(ZipItensTest, HeadersCarryDeflateTimeAndMode) {
  if (platform::kWindows) GTEST_SKIP() << "file modes are POSIX's, and the headers are read by Python and unzip";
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
  const auto es = listar(arquivo);
  ASSERT_EQ(es.size(), 2u);
  constexpr int kDeflate = 8, kUnix = 3;
  EXPECT_EQ(es[0]["metodo"], kDeflate);
  EXPECT_EQ(es[0]["data"], nlohmann::json({2024, 3, 10, 14, 22, 36}));
  EXPECT_EQ(es[0]["sistema"], kUnix);
  const std::uint32_t atributos = es[0]["atributos"];
  EXPECT_EQ(atributos >> 16, 0100440u);
  EXPECT_EQ(atributos & 0x01, 0x01u) << "read-only flag for a file without write permission";
  EXPECT_EQ(es[1]["metodo"], kDeflate);
  EXPECT_EQ(es[1]["conteudo"], "");
  const auto listagem = executar("unzip -Z -T " + testzip::aspas(arquivo));
  EXPECT_THAT(listagem.texto, HasSubstr("-r--r-----"));
  EXPECT_THAT(listagem.texto, HasSubstr("20240310.142236"));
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
}

TEST_F(ZipItensTest, UnusableItemsFail) {
  struct caso {
    zipItem item;
    std::string erro;
  };
  const fs::path pasta = dir / "A";
  const fs::path arq = dir / "A" / "x.txt";
  if (platform::kWindows) GTEST_SKIP() << "the special file is a named pipe made by mkfifo";
  // Special files are refused; inside a folder they are passed over, like links.
  ASSERT_EQ(executar("mkfifo " + testzip::aspas(dir / "fila")).status, 0);
  for (const auto& c : std::vector<caso>{
           {{"arquivo", pasta.string()}, "read " + pasta.string() + ": is a directory"},
           {{"pasta", arq.string()}, "open " + arq.string() + ": not a directory"},
           {{"arquivo", (dir / "fila").string()}, "read " + (dir / "fila").string() + ": operation not supported"},
           {{"pasta", (dir / "A").string() + std::string(1, '\0') + "/x"},
            "caminho com caractere nulo: " + (dir / "A").string() + "\\0/x"},
       }) {
    auto r = zipItens(base::Context::Background(), arquivo, {c.item}, rel.reporter());
    ASSERT_FALSE(r) << c.item.caminho;
    EXPECT_EQ(r.error().text(), c.erro);
    EXPECT_THAT(conteudoPasta(destino), IsEmpty());
  }
}

TEST_F(ZipItensTest, FolderWalkIsBoundedInDepth) {
  if (platform::kWindows) {
    GTEST_SKIP() << "a path 260 folders deep is past the length Windows' file functions take without the \\\\?\\ "
                    "prefix";
  }
  fs::path fundo = dir / "fundo";
  for (int i = 0; i < 260; ++i) fundo /= "d";
  fs::create_directories(fundo);
  testkit::writeFile(fundo / "a.txt", "a");
  auto r = zipItens(base::Context::Background(), arquivo, {{"pasta", (dir / "fundo").string()}}, rel.reporter());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(),
              StartsWith("pasta com mais de 256 níveis: " + (dir / "fundo" / "d" / "d" / "").string()));
  EXPECT_THAT(conteudoPasta(destino), IsEmpty());
}

TEST_F(ZipItensTest, FileThatChangesSizeWhileReadFails) {
  if (platform::kWindows) GTEST_SKIP() << "the files whose stated size is not their content are Linux's /proc and /sys";
  testkit::writeFile(arquivo, "older archive");
  // Files whose stated size is not what they hold: the process's status
  // states 0 bytes and holds more; the online-CPU list states 4 KiB and holds
  // a few bytes.
  for (const char* caminho : {"/proc/self/status", "/sys/devices/system/cpu/online"}) {
    SCOPED_TRACE(caminho);
    auto r = zipItens(base::Context::Background(), arquivo, {{"arquivo", caminho}}, rel.reporter());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), std::string("read ") + caminho + ": o arquivo mudou de tamanho durante a compactação");
    EXPECT_EQ(testkit::readFile(arquivo), "older archive");
    EXPECT_THAT(conteudoPasta(destino), ElementsAre("backup.zip"));
  }
}

TEST_F(ZipItensTest, ArchiveThatDoesNotReadBackAsWrittenFailsAndLeavesOnlyTheOlderOne) {
  testkit::writeFile(arquivo, "older archive");
  escreverIncompressivel(dir / "A" / "grande.bin", 3u << 20);
  OpcoesZip opcoes;
  fs::path temporario;
  // One byte of the first entry's data changes on disk after it was written.
  opcoes.aoGravar = [&](const fs::path& temp, std::uint64_t tamanho) {
    if (!temporario.empty() || tamanho <= 1000) return;
    temporario = temp;
    std::fstream f(temp, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(1000);
    const char c = static_cast<char>(f.get() ^ 0x01);
    f.seekp(1000);
    f.put(c);
  };
  auto r = zipItens(base::Context::Background(), arquivo, {{"arquivo", (dir / "A" / "grande.bin").string()}},
                    rel.reporter(), opcoes);
  ASSERT_FALSE(temporario.empty());
  EXPECT_TRUE(temporarioDe(temporario.filename().string(), std::regex(R"(backup\.zip)"))) << temporario;
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), StartsWith("arquivo gerado não confere: "));
  EXPECT_EQ(testkit::readFile(arquivo), "older archive");
  EXPECT_THAT(conteudoPasta(destino), ElementsAre("backup.zip"));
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
  EXPECT_THAT(listar(arquivo), IsEmpty());
  EXPECT_THAT(conteudoPasta(destino), ElementsAre("backup.zip"));
}

TEST_F(ZipItensTest, ReplacesAnOlderArchiveOnSuccess) {
  testkit::writeFile(arquivo, "older archive");
  ASSERT_TRUE(
      zipItens(base::Context::Background(), arquivo, {{"arquivo", (dir / "A" / "x.txt").string()}}, rel.reporter()));
  EXPECT_THAT(nomes(listar(arquivo)), ElementsAre("x.txt"));
  EXPECT_THAT(conteudoPasta(destino), ElementsAre("backup.zip"));
  esperarIntegro(arquivo);
}

TEST_F(ZipItensTest, CancelDuringALargeFileStopsAtOnceAndLeavesOlderArchive) {
  testkit::writeFile(arquivo, "older archive");
  const fs::path grande = dir / "grande.bin";
  constexpr std::uint64_t kGrande = 256u << 20;
  escreverIncompressivel(grande, kGrande);

  auto ctx = base::Context::Background().withCancel();
  // Cancels once the temporary archive shows that the large entry is being
  // written (it is the second entry; the first is done by then), and keeps the
  // archive's largest size seen.
  std::atomic<std::uint64_t> maior{0};
  OpcoesZip opcoes;
  opcoes.aoGravar = [&](const fs::path&, std::uint64_t tamanho) {
    maior = std::max<std::uint64_t>(maior.load(), tamanho);
    if (tamanho > (4u << 20) && !ctx.done()) ctx.cancel();
  };
  auto r = zipItens(ctx, arquivo, {{"arquivo", (dir / "A" / "x.txt").string()}, {"arquivo", grande.string()}},
                    rel.reporter(), opcoes);

  ASSERT_FALSE(r);
  EXPECT_TRUE(base::is(r.error(), base::ErrCanceled)) << r.error().text();
  ASSERT_TRUE(ctx.done()) << "compression never reached the large file";
  // Stopped with at most the blocks already in memory written after the
  // cancellation, far from the whole file, however slow the machine.
  EXPECT_LT(maior.load(), kGrande / 4);
  EXPECT_EQ(rel.linhas(), std::vector<std::string>{"Compactado x.txt"});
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

// ---- archives of every shape, read by independent readers ----

struct caso {
  std::string nome;
  // Makes the files under `dir`; returns the items to pack and the entries
  // the archive must hold.
  std::function<std::pair<std::vector<zipItem>, std::vector<testzip::Esperada>>(const fs::path& dir)> preparar;
  int nivel = 6;
  // Takes minutes under Wine, where every file's creation, and every read and write, is slow.
  bool lentoNoWine = false;
};

// Names the case in ctest's output instead of dumping its bytes.
void PrintTo(const caso& c, std::ostream* os) { *os << c.nome; }

std::pair<std::vector<zipItem>, std::vector<testzip::Esperada>> umArquivo(const fs::path& f, std::string nome) {
  return {{{"arquivo", f.string()}}, {{std::move(nome), f}}};
}

// A file of `tamanho` zero bytes that takes no room on disk.
fs::path esparso(const fs::path& dir, std::uint64_t tamanho) {
  const fs::path f = dir / "esparso.bin";
  testkit::writeFile(f, "");
  fs::resize_file(f, tamanho);
  return f;
}

constexpr std::uint64_t kQuatroGigasEMeio = 4'831'838'208;  // 4.5 GiB

const std::vector<caso> kCasos{
    {"EmptyList", [](const fs::path&) { return std::pair<std::vector<zipItem>, std::vector<testzip::Esperada>>{}; }},
    {"EmptyFile",
     [](const fs::path& dir) {
       testkit::writeFile(dir / "vazio.txt", "");
       return umArquivo(dir / "vazio.txt", "vazio.txt");
     }},
    {"EmptyFolder",
     [](const fs::path& dir) {
       fs::create_directories(dir / "nada");
       return std::pair<std::vector<zipItem>, std::vector<testzip::Esperada>>{{{"pasta", (dir / "nada").string()}}, {}};
     }},
    {"NamesWithAccentsAndSpaces",
     [](const fs::path& dir) {
       const fs::path relatorio = dir / u8("Relatório Anual");
       const fs::path nota = dir / u8("Nota Fiscal nº 5.txt");
       fs::create_directories(relatorio / "sub pasta");
       testkit::writeFile(relatorio / u8("ação 1.txt"), "ação\n");
       testkit::writeFile(relatorio / "sub pasta" / u8("ç ã.txt"), "ç\n");
       testkit::writeFile(nota, "nota\n");
       return std::pair<std::vector<zipItem>, std::vector<testzip::Esperada>>{
           {{"arquivo", utf8(nota)}, {"pasta", utf8(relatorio)}},
           {{"Nota Fiscal nº 5.txt", nota},
            {"Relatório Anual/ação 1.txt", relatorio / u8("ação 1.txt")},
            {"Relatório Anual/sub pasta/ç ã.txt", relatorio / "sub pasta" / u8("ç ã.txt")}}};
     }},
    {"SeventyThousandFiles",
     [](const fs::path& dir) {
       std::pair<std::vector<zipItem>, std::vector<testzip::Esperada>> r{{{"pasta", (dir / "muitos").string()}}, {}};
       char nome[32];
       for (int d = 0; d < 70; ++d) {
         std::snprintf(nome, sizeof(nome), "d%02d", d);
         const std::string pasta = nome;
         fs::create_directories(dir / "muitos" / pasta);
         for (int i = 0; i < 1000; ++i) {
           std::snprintf(nome, sizeof(nome), "f%04d.txt", i);
           const fs::path f = dir / "muitos" / pasta / nome;
           std::ofstream(f) << "arquivo " << d << "/" << i << "\n";
           r.second.push_back({"muitos/" + pasta + "/" + nome, f});
         }
       }
       return r;
     },
     6, true},
    {"FileOver4GiB", [](const fs::path& dir) { return umArquivo(esparso(dir, kQuatroGigasEMeio), "esparso.bin"); }, 6,
     true},
    // Deflate's stored blocks keep this case at the speed of the disk: the
    // archive's size and the offset of the entry after 4 GiB are what it checks.
    {"ArchiveOver4GiB",
     [](const fs::path& dir) {
       auto r = umArquivo(esparso(dir, kQuatroGigasEMeio), "esparso.bin");
       // The readers reach the entry after 4 GiB through the ZIP64 offset and
       // read it alone; FileOver4GiB has them read a 4.5 GiB entry whole.
       r.second.back().ler = false;
       testkit::writeFile(dir / "depois.txt", "depois dos 4 GiB\n");
       r.first.push_back({"arquivo", (dir / "depois.txt").string()});
       r.second.push_back({"depois.txt", dir / "depois.txt"});
       return r;
     },
     0, true},
    {"IncompressibleData",
     [](const fs::path& dir) {
       escreverIncompressivel(dir / "ruido.bin", (9u << 20) + 123);
       return umArquivo(dir / "ruido.bin", "ruido.bin");
     }},
    {"HighlyCompressibleData",
     [](const fs::path& dir) {
       std::ofstream out(dir / "repetido.txt", std::ios::binary);
       for (int i = 0; i < 3'000'000; ++i) out << "linha de log repetida " << (i % 7) << "\n";
       out.close();
       return umArquivo(dir / "repetido.txt", "repetido.txt");
     }},
};

class Leitores : public ::testing::TestWithParam<caso> {};

TEST_P(Leitores, ReadOurArchive) {
  if (GetParam().lentoNoWine && testkit::underWine()) GTEST_SKIP() << "too slow under Wine; the Linux build runs them";
  testkit::TempDir dir;
  fs::create_directories(dir / "destino");
  const auto [itens, esperadas] = GetParam().preparar(dir.path());
  const fs::path arquivo = dir / "destino" / "backup.zip";
  Relatorio rel;
  auto r = zipItens(base::Context::Background(), arquivo, itens, rel.reporter(), {.nivel = GetParam().nivel});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(rel.linhas().size(), esperadas.size());
  testleitura::conferir(arquivo, esperadas, dir / "manifesto");
}

INSTANTIATE_TEST_SUITE_P(Casos, Leitores, ::testing::ValuesIn(kCasos),
                         [](const ::testing::TestParamInfo<caso>& i) { return i.param.nome; });

}  // namespace
}  // namespace velmarin::job
