// The archive cases that kill a packing process midway, made here with fork (Linux only;
// part of job_artifact_test).

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gerar_fixture.h"
#include "job/artifact.h"
#include "job/zip.h"

namespace velmarin::job {
namespace {

namespace fs = std::filesystem;

// Starts packing `itens` into `arquivo` in a child process and kills it once
// the temporary archive holds data; returns that temporary file.
fs::path temporarioDeUmProcessoMorto(const fs::path& arquivo, const std::vector<zipItem>& itens) {
  // The pipe carries the temporary file's path from the child to the parent, and its arrival tells
  // the parent that the archive has been begun.
  int canal[2];
  if (::pipe(canal) != 0) return {};
  const pid_t filho = ::fork();
  if (filho == 0) {
    ::close(canal[0]);
    OpcoesZip opcoes;
    // This runs in the child, called by zipItens while it packs. It never returns, so the archive
    // stays half written.
    opcoes.aoGravar = [&](const fs::path& temp, std::uint64_t) {
      const std::string nome = temp.string() + "\n";
      (void)!::write(canal[1], nome.data(), nome.size());
      for (;;) ::pause();  // killed here, in the middle of the archive
    };
    (void)zipItens(
        base::Context::Background(), arquivo, itens, [](const std::string&) {}, opcoes);
    ::_exit(1);
  }
  ::close(canal[1]);
  // The parent has closed its own writing end, so if the child exits without sending a name, the
  // read meets the end of the pipe and the loop stops instead of hanging.
  std::string nome;
  char c;
  while (::read(canal[0], &c, 1) == 1 && c != '\n') nome += c;
  ::close(canal[0]);
  ::kill(filho, SIGKILL);
  // SIGKILL cannot be caught, so no cleanup runs in the child and the file stays. Waiting for the
  // child ensures it is gone before the next run starts.
  int status = 0;
  ::waitpid(filho, &status, 0);
  // Empty when the pipe or the child failed, which the caller checks first.
  return nome;
}

TEST_F(GerarTest, TemporaryArchiveOfAKilledRunIsRemovedByTheNextRunOfTheRoutineAndNothingElse) {
  testkit::writeFile(dir / "nota.txt", "n");
  Request req;
  req.Rotina.Tipo = "zip_arquivos";
  req.Rotina.Nome = "Backup Diário";
  detalhe d;
  d.itens = {{"arquivo", (dir / "nota.txt").string()}};

  // The name carries a fixed past time, so the next run must recognise the leftover by the
  // routine's part and the form of the name, not by its own archive name.
  const fs::path morto = temporarioDeUmProcessoMorto(destino / "backup-di-rio-2026-10-14-0300.zip", d.itens);
  ASSERT_FALSE(morto.empty());
  ASSERT_TRUE(fs::exists(morto)) << morto;
  EXPECT_EQ(morto.parent_path(), destino);
  // Names close to a temporary archive's that are someone else's.
  const std::vector<std::string> alheios{"backup-di-rio-2026-10-14-0300.zip",
                                         "backup-di-rio-2026-10-14-0300.zip.Ab12C",
                                         "backup-di-rio-2026-10-14-0300.zip.Ab12Cd.txt",
                                         "backup-di-rio-2026-10-14-0300.zip.Ab-2Cd",
                                         "outra-2026-10-14-0300.zip.Ab12Cd",
                                         "x-backup-di-rio-2026-10-14-0300.zip.Ab12Cd",
                                         "backup-di-rio-26-10-14-0300.zip.Ab12Cd",
                                         "notas.txt"};
  // These names miss the form in one point each, such as no suffix, five characters instead of
  // six, a hyphen in the suffix, an added extension, another routine, a prefix or a two-digit
  // year.
  for (const auto& n : alheios) testkit::writeFile(destino / n, "de outra pessoa");
  // This folder and the link below do have a matching name, but they are not regular files and
  // must stay.
  fs::create_directory(destino / "backup-di-rio-2026-10-14-0301.zip.Qw12Er");
  fs::create_symlink(destino / "notas.txt", destino / "backup-di-rio-2026-10-14-0302.zip.Zx98Cv");

  auto a = gerar(base::Context::Background(), destino, rel.reporter(), req, d);
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_FALSE(fs::exists(morto));
  std::vector<std::string> restantes{a->nome, "backup-di-rio-2026-10-14-0301.zip.Qw12Er",
                                     "backup-di-rio-2026-10-14-0302.zip.Zx98Cv"};
  restantes.insert(restantes.end(), alheios.begin(), alheios.end());
  // A directory is listed in no fixed order, so both lists are sorted before they are compared.
  std::ranges::sort(restantes);
  std::vector<std::string> pasta;
  for (const auto& e : fs::directory_iterator(destino)) pasta.push_back(e.path().filename().string());
  std::ranges::sort(pasta);
  EXPECT_EQ(pasta, restantes);
  for (const auto& n : alheios) EXPECT_EQ(testkit::readFile(destino / n), "de outra pessoa") << n;
  EXPECT_THAT(rel.linhas(),
              ::testing::Contains("Temporário de uma execução interrompida removido: " + morto.filename().string()));
}

}  // namespace
}  // namespace velmarin::job
