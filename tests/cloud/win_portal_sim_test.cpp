// The portal client and the upload of the Windows build against the portal simulator running
// as a program on the other side of loopback (scripts/test-windows.sh starts it natively and
// hands over its address and its storage folder): a company read back, a portal refusal
// translated, and a file named with accents uploaded in one PUT and stored byte for byte.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/http_client.h"
#include "cloud/client.h"
#include "cloud/upload.h"
#include "platform/path.h"
#include "testfiles.h"
#include "testkit/testkit.h"

namespace velmarin::cloud {
namespace {

namespace fs = std::filesystem;
using testfiles::MiB;

// Drives the client and the upload against a simulator in another process, found through two
// environment variables; without them the tests are skipped. Since the simulator's objects can't
// be called from here, companies and routines are set up by POST requests to its control paths,
// and the stored file is read straight from the shared storage folder. Each test registers its own
// token first, because the portal calls that follow depend on it.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  // An empty variable counts as unset, so it leads to a skip and not to requests against an empty
  // address.
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

class SimulatorOnLinux : public ::testing::Test {
 protected:
  void SetUp() override {
    auto url = env("VELMARIN_PORTAL_SIM_URL");
    auto storage = env("VELMARIN_PORTAL_SIM_STORAGE");
    // GTEST_SKIP returns from SetUp and the test body does not run, so the members below are
    // filled whenever a test uses them.
    if (!url || !storage) GTEST_SKIP() << "needs the simulator that scripts/test-windows.sh starts";
    portalURL_ = *url;
    storage_ = platform::fromUtf8(*storage);
    // The control surface sits at the root of the simulator's address.
    const std::size_t pathAt = portalURL_.find('/', portalURL_.find("//") + 2);
    root_ = portalURL_.substr(0, pathAt);
  }

  // Failures are recorded with EXPECT, so the caller goes on: a failed send returns a null value,
  // and a body that isn't JSON returns a discarded value instead of throwing.
  nlohmann::json control(const std::string& path, const nlohmann::json& body) {
    base::HttpRequest req;
    req.method = "POST";
    req.url = root_ + path;
    req.headers = {{"Content-Type", "application/json"}};
    req.body = body.dump();
    auto resp = base::HttpClient().send(ctx_, req);
    EXPECT_TRUE(resp) << path << ": " << resp.error().text();
    if (!resp) return {};
    EXPECT_LT(resp->status, 300) << path << ": " << resp->body;
    return nlohmann::json::parse(resp->body, nullptr, false);
  }

  std::string portalURL_, root_;
  fs::path storage_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(SimulatorOnLinux, CompanyAndRefusal) {
  const std::string kToken = "tok-wine-empresa";
  control("/_sim/empresas",
          {{"token", kToken}, {"nome", "Padaria São João"}, {"cnpj", "12345678000195"}, {"aceita", true}});
  // The added slash checks that New accepts a base address that ends in one; the upload test below
  // passes it without.
  Client portal = New(portalURL_ + "/", "1.0.27");
  auto empresa = portal.Empresa(ctx_, kToken);
  ASSERT_TRUE(empresa) << empresa.error().text();
  EXPECT_EQ(empresa->nome, "Padaria São João");

  auto refused = portal.Empresa(ctx_, "tok-desconhecido");
  ASSERT_FALSE(refused);
  // The cast gives null when the error is of another kind, such as a failed connection, so the
  // pointer is checked before the status is read.
  const Error* portalError = base::as<Error>(refused.error());
  ASSERT_NE(portalError, nullptr) << refused.error().text();
  EXPECT_EQ(portalError->StatusCode, 401);
}

TEST_F(SimulatorOnLinux, FileNamedWithAccentsReachesTheStorageWhole) {
  const std::string kToken = "tok-wine-envio";
  control("/_sim/empresas", {{"token", kToken}, {"nome", "ACME"}, {"cnpj", "12345678000195"}, {"aceita", true}});
  const std::string rotina = control("/_sim/rotinas", {{"token", kToken},
                                                       {"chave", "0b7c3a52-6f0e-4c55-9d57-3f1d7a2f9e10"},
                                                       {"tipo", "zip_arquivos"},
                                                       {"nome", "Documentos"},
                                                       {"horario", "02:00"}})
                                 .value("id", "");
  // An answer without an id gives "", and the test stops here before it asks for an execution of a
  // nameless routine.
  ASSERT_FALSE(rotina.empty());
  Client portal = New(portalURL_, "1.0.27");
  auto execucao = portal.AbrirExecucao(ctx_, kToken, rotina);
  ASSERT_TRUE(execucao) << execucao.error().text();

  testkit::TempDir dir;
  const fs::path folder = dir.path() / platform::fromUtf8("Cópias — ação");
  fs::create_directory(folder);
  const std::string name = "relatório de ação.zip";
  const fs::path file = folder / platform::fromUtf8(name);
  // One full 16 MiB part and 123 bytes more, hence the two progress calls, 1 and 2, expected
  // below.
  const std::int64_t size = 16 * MiB + 123;
  testfiles::makeFile(file, size);

  // The name and size announced here are the ones the file was made with; the name goes as UTF-8
  // text, while the path on disk is converted by fromUtf8.
  auto envio = portal.URLEnvio(ctx_, kToken, rotina, execucao->id, name, size);
  ASSERT_TRUE(envio) << envio.error().text();
  std::vector<int> parts;
  auto sent = EnviarArquivo(ctx_, envio->url_envio, envio->cabecalhos, file,
                            [&](int part, int, std::int64_t, std::int64_t) { parts.push_back(part); });
  ASSERT_TRUE(sent) << sent.error().text();
  EXPECT_EQ(parts, (std::vector<int>{1, 2}));

  // The object's key is UTF-8 and may hold the accented name, so it is converted before it is
  // joined to the storage folder.
  const fs::path stored = storage_ / platform::fromUtf8(envio->chave_r2);
  ASSERT_TRUE(fs::exists(stored)) << platform::toUtf8(stored);
  EXPECT_EQ(fs::file_size(stored), static_cast<std::uintmax_t>(size));
  EXPECT_TRUE(testkit::readFile(stored) == testkit::readFile(file));
}

}  // namespace
}  // namespace velmarin::cloud
