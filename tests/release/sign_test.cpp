/*
 * Runs the release signing program as a separate process against a throwaway installer and key
 * pair, then judges its work by exit status, by the files it leaves and by the updater's own
 * check. The fixture makes a new folder, keys and installer for each test, and `assinar` passes
 * the arguments on and hands back status and output. A good run must leave a signature and a
 * portal record beside the installer; a refused run must leave no signature there. The updater's
 * VerificarArquivo is the judge, so signer and updater have to agree on the signature format and
 * on the version text inside it.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/process.h"
#include "testkit/testkit.h"
#include "updater/minisign.h"
#include "updater/verify.h"

namespace velmarin {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kVersao = "1.0.28";

struct Execucao {
  int status = -1;
  std::string saida;
};

// A program that could not be started gives the default status -1, which matches none of the
// statuses the tests expect (0, 1, 2), so a launch failure cannot pass for a refusal.
Execucao assinar(const std::vector<std::string>& args) {
  auto r = platform::RunCollecting({.program = VELMARIN_SIGN_RELEASE, .args = args});
  EXPECT_TRUE(r.has_value()) << r.error().text();
  if (!r) return {};
  return {r->exitCode, r->output};
}

// Member order matters: `chaves` and `instalador` are initialised from `dir`, so `dir` has to be
// declared first.
class AssinarRelease : public ::testing::Test {
 protected:
  testkit::TempDir dir;
  testkit::Chaves chaves{dir, "release"};
  fs::path instalador = dir / "velmarin_backup-setup.exe";

  void SetUp() override { testkit::writeFile(instalador, "MZ instalador de teste\n\x01\x02 fim"); }
};

TEST_F(AssinarRelease, SignatureAcceptedByTheUpdaterForItsVersionOnly) {
  const Execucao e = assinar({instalador.string(), chaves.sec.string(), std::string(kVersao), chaves.pub.string()});
  ASSERT_EQ(e.status, 0) << e.saida;

  const std::string assinatura = testkit::readFile(instalador.string() + ".minisig");
  EXPECT_NE(assinatura.find("trusted comment: versao=1.0.28 arquivo=velmarin_backup-setup.exe\n"), std::string::npos)
      << assinatura;
  EXPECT_TRUE(updater::VerificarArquivo(instalador, assinatura, chaves.publica(), kVersao).has_value());

  // The record for the update portal carries the same signature text.
  const auto registro = nlohmann::json::parse(testkit::readFile(instalador.string() + ".release.json"));
  EXPECT_EQ(registro.at("version"), kVersao);
  EXPECT_EQ(registro.at("signature"), assinatura);

  // File, signature and key are still the right ones; what differs is the version asked for,
  // 1.0.29 against the signed versao=1.0.28.
  auto outraVersao = updater::VerificarArquivo(instalador, assinatura, chaves.publica(), "1.0.29");
  EXPECT_FALSE(outraVersao.has_value());

  // The unnamed stream is destroyed at the end of this statement, so the extra byte is on disk
  // before the next check reads the file.
  std::ofstream(instalador, std::ios::app) << "x";
  auto alterado = updater::VerificarArquivo(instalador, assinatura, chaves.publica(), kVersao);
  ASSERT_FALSE(alterado.has_value());
  EXPECT_EQ(alterado.error().text(), "assinatura não confere com o arquivo");
}

TEST_F(AssinarRelease, SignatureUnderAnotherPublicKeyIsNotLeftBehind) {
  const testkit::Chaves outra(dir, "outra");
  // The secret key belongs to `chaves` and the public key to `outra`, so the signature made cannot
  // verify under the key given.
  const Execucao e = assinar({instalador.string(), chaves.sec.string(), std::string(kVersao), outra.pub.string()});
  EXPECT_EQ(e.status, 1) << e.saida;
  EXPECT_FALSE(fs::exists(instalador.string() + ".minisig"));
  EXPECT_FALSE(fs::exists(instalador.string() + ".release.json"));
}

TEST_F(AssinarRelease, BadArgumentsSignNothing) {
  const struct {
    const char* caso;
    std::vector<std::string> args;
  } casos[] = {
      {"no version", {instalador.string(), chaves.sec.string()}},
      {"version with a blank", {instalador.string(), chaves.sec.string(), "1.0.28 versao=9.9.9"}},
      {"version not a number", {instalador.string(), chaves.sec.string(), "latest"}},
      {"missing installer", {(dir / "nada.exe").string(), chaves.sec.string(), std::string(kVersao)}},
  };
  for (const auto& c : casos) {
    const Execucao e = assinar(c.args);
    // Status 2 marks arguments refused up front, apart from the 1 given above when the key pair
    // does not match.
    EXPECT_EQ(e.status, 2) << c.caso << ": " << e.saida;
    EXPECT_FALSE(fs::exists(instalador.string() + ".minisig")) << c.caso;
  }
}

}  // namespace
}  // namespace velmarin
