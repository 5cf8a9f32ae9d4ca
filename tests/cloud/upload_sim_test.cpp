// Uploads to the simulator's object storage through its presigned addresses.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>
#include "cloud/client.h"
#include "cloud/upload.h"
#include "platform/path.h"

#include "portal-sim/simulator.h"
#include "testfiles.h"
#include "testkit/testkit.h"

namespace velmarin::cloud {
namespace {

using namespace std::chrono_literals;
using testfiles::MiB;
// Runs the real client and EnviarArquivo against a simulator inside the test process. The fixture
// registers a company and a routine and opens an execution; a test then makes a file, asks the
// portal for its upload address and sends the file there. The outcome is read from two sides: the
// requests the simulator recorded and the object it stored under the address's chave_r2. Refusals,
// expiry and delays are set on the simulator before the request they should affect.
constexpr const char* kTokenUpload = "tok-upload";

// Holds the arguments of one progress call, so that the calls can be checked after the upload has
// returned.
struct Report {
  int part, parts;
  std::int64_t sent, size;
};

class UploadTest : public ::testing::Test {
 protected:
  // The steps depend on one another: the client needs the address of a started simulator, the
  // routine needs the company's token, and the execution needs the routine's id. A failed ASSERT
  // here keeps the test body from running, so tests may use `portal` and the ids without checking
  // them.
  void SetUp() override {
    ASSERT_TRUE(sim.start());
    portal.emplace(New(sim.portalURL(), "1.0.27"));
    sim.addEmpresa({.token = kTokenUpload,
                    .id = "",
                    .nome = "ACME",
                    .cnpj = "12345678000195",
                    .aceita = true,
                    .pastaDestino = std::nullopt});
    rotinaID = sim.addRotina(kTokenUpload, {.id = "",
                                            .chave = "0b7c3a52-6f0e-4c55-9d57-3f1d7a2f9e10",
                                            .tipo = "zip_arquivos",
                                            .nome = "Documentos",
                                            .horario = "02:00"});
    auto exec = portal->AbrirExecucao(ctx, kTokenUpload, rotinaID);
    ASSERT_TRUE(exec) << exec.error().text();
    execucaoID = exec->id;
  }

  std::filesystem::path makeFile(const std::string& name, std::int64_t size) {
    auto path = dir / name;
    testfiles::makeFile(path, size);
    return path;
  }

  // The portal's upload address for a file.
  URLEnvio addressFor(const std::filesystem::path& file) {
    // The portal gets the last path component as UTF-8 and the size on disk, so the file must
    // exist in its final size before this call.
    auto envio = portal->URLEnvio(ctx, kTokenUpload, rotinaID, execucaoID, platform::toUtf8(file.filename()),
                                  static_cast<std::int64_t>(std::filesystem::file_size(file)));
    // The message is evaluated when the check fails, so error() is not asked of a successful
    // result.
    EXPECT_TRUE(envio) << envio.error().text();
    return envio.value_or(URLEnvio{});
  }

  // Keeps the uploads and leaves out the portal calls that SetUp and addressFor also cause.
  std::vector<portalsim::Recebido> puts() {
    std::vector<portalsim::Recebido> out;
    for (auto& r : sim.recebidos()) {
      if (r.method == "PUT" && r.path.starts_with("/r2/")) out.push_back(r);
    }
    return out;
  }

  // `dir` must stay declared before `sim`: the simulator's storage folder is built from it, and
  // members are destroyed in reverse, so the simulator goes before its folder.
  testkit::TempDir dir;
  portalsim::Simulator sim{{.storageDir = dir / "r2"}};
  std::optional<Client> portal;
  base::Context ctx = base::Context::Background();
  std::string rotinaID, execucaoID;
};

TEST_F(UploadTest, OnePutPerFileAndOneReportPerPart) {
  struct Case {
    std::int64_t size;
    int parts;
  } cases[] = {{10, 1}, {32 * MiB, 2}, {40 * MiB, 3}};
  for (const auto& c : cases) {
    // Drops the requests of the previous size; otherwise the count of one PUT below would fail
    // from the second case on.
    sim.limparRecebidos();
    auto file = makeFile("f" + std::to_string(c.size) + ".zip", c.size);
    URLEnvio envio = addressFor(file);
    std::vector<Report> reports;
    auto ok = EnviarArquivo(ctx, envio.url_envio, envio.cabecalhos, file,
                            [&](int part, int parts, std::int64_t sent, std::int64_t size) {
                              reports.push_back({part, parts, sent, size});
                            });
    ASSERT_TRUE(ok) << c.size << ": " << ok.error().text();

    auto sent = puts();
    ASSERT_EQ(sent.size(), 1u) << c.size;
    EXPECT_EQ(sent[0].headers.count("content-length"), 1u);
    EXPECT_EQ(sent[0].headers.find("content-length")->second, std::to_string(c.size));
    EXPECT_EQ(sent[0].headers.count("transfer-encoding"), 0u);
    EXPECT_EQ(sent[0].headers.count("authorization"), 0u);

    ASSERT_EQ(reports.size(), static_cast<std::size_t>(c.parts)) << c.size;
    for (int i = 0; i < c.parts; ++i) {
      EXPECT_EQ(reports[i].part, i + 1);
      EXPECT_EQ(reports[i].parts, c.parts);
      EXPECT_EQ(reports[i].size, c.size);
      // A progress call comes after a whole piece was read, which may run past the part's end, so
      // `sent` has a lower bound here and no exact value. For 40 MiB the bounds are 16, 32 and 40
      // MiB, the last one capped by the file size.
      EXPECT_GE(reports[i].sent, std::min<std::int64_t>((i + 1) * kPartSize, c.size));
    }
    EXPECT_EQ(reports.back().sent, c.size);

    auto stored = sim.objeto(envio.chave_r2);
    ASSERT_TRUE(std::filesystem::exists(stored)) << stored;
    EXPECT_EQ(std::filesystem::file_size(stored), static_cast<std::uintmax_t>(c.size));
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both contents on a mismatch, here
    // up to 40 MiB each.
    EXPECT_TRUE(testkit::readFile(stored) == testkit::readFile(file)) << c.size;
  }
}

// A file named with accents, in a folder named with accents, reaches the storage whole
// under its UTF-8 name.
TEST_F(UploadTest, FileNamedWithAccentsReachesTheStorageWhole) {
  const std::filesystem::path folder = dir.path() / platform::fromUtf8("Cópias — ação");
  std::filesystem::create_directory(folder);
  const std::filesystem::path file = folder / platform::fromUtf8("relatório de ação.zip");
  // 123 bytes past 16 MiB make the file span two parts, the second one short.
  testfiles::makeFile(file, 16 * MiB + 123);
  URLEnvio envio = addressFor(file);
  // The portal was told the name as UTF-8.
  bool named = false;
  for (const auto& r : sim.recebidos()) {
    if (r.path.ends_with("/arquivos/url-envio")) {
      // A body without "nome" yields "" and so leaves `named` false.
      named = nlohmann::json::parse(r.body).value("nome", "") == "relatório de ação.zip";
    }
  }
  EXPECT_TRUE(named);
  ASSERT_TRUE(EnviarArquivo(ctx, envio.url_envio, envio.cabecalhos, file, nullptr));
  const auto stored = sim.objeto(envio.chave_r2);
  ASSERT_TRUE(std::filesystem::exists(stored)) << platform::toUtf8(stored);
  EXPECT_TRUE(testkit::readFile(stored) == testkit::readFile(file));
}

TEST_F(UploadTest, AContentLengthInTheHeaderMapIsReplacedByTheFileSize) {
  auto file = makeFile("cl.zip", 1000);
  URLEnvio envio = addressFor(file);
  auto headers = envio.cabecalhos;
  // Both names are spelled in a different case from usual or from each other, and neither value
  // may reach the storage: a length of 5 would cut the 1000 bytes short, and chunked framing
  // contradicts a stated length.
  headers["content-length"] = "5";
  headers["Transfer-Encoding"] = "chunked";
  ASSERT_TRUE(EnviarArquivo(ctx, envio.url_envio, headers, file, nullptr));
  auto sent = puts();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].headers.count("content-length"), 1u);
  EXPECT_EQ(sent[0].headers.find("content-length")->second, "1000");
  EXPECT_EQ(sent[0].headers.count("transfer-encoding"), 0u);
}

TEST_F(UploadTest, StorageAnswers) {
  auto file = makeFile("a.zip", 2048);

  // A 2xx status decides success whatever the body holds; the 200000 spaces make the answer far
  // longer than a usual one.
  sim.injectStatus("PUT", "/r2/", 200, "<Resultado>ok</Resultado>" + std::string(200000, ' '));
  URLEnvio envio = addressFor(file);
  auto ok = EnviarArquivo(ctx, envio.url_envio, envio.cabecalhos, file, nullptr);
  EXPECT_TRUE(ok) << ok.error().text();

  sim.injectStatus("PUT", "/r2/", 403, "<Error><Code>AccessDenied</Code></Error>");
  envio = addressFor(file);
  auto refused = EnviarArquivo(ctx, envio.url_envio, envio.cabecalhos, file, nullptr);
  ASSERT_FALSE(refused);
  // The error text carries the status and nothing of the XML body, and wrap puts its own word and
  // a colon in front.
  EXPECT_EQ(base::wrap("enviar", refused.error()).text(), "enviar: envio ao R2 recusado (HTTP 403)");
}

TEST_F(UploadTest, AnExpiredAddressIsRefusedByTheStorage) {
  // A negative lifetime makes the address expired from the moment it is issued, so the test need
  // not wait. It must be set before addressFor asks for the address.
  sim.setPresignTTL(-60s);
  auto file = makeFile("exp.zip", 100);
  URLEnvio envio = addressFor(file);
  auto r = EnviarArquivo(ctx, envio.url_envio, envio.cabecalhos, file, nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("envio ao R2 recusado (HTTP 4")) << r.error().text();
  EXPECT_FALSE(std::filesystem::exists(sim.objeto(envio.chave_r2)));
}

// The storage holds its answer for 10 s and the cancel comes after 300 ms, so a return within 1 s
// of the cancel can't be owed to the answer.
TEST_F(UploadTest, CancellingTheRunEndsTheUploadInFlight) {
  auto file = makeFile("big.zip", 24 * MiB);
  URLEnvio envio = addressFor(file);
  sim.injectDelay("PUT", "/r2/", 10s);
  auto run = ctx.withCancel();
  std::atomic<std::chrono::steady_clock::time_point> cancelledAt{};
  std::jthread canceller([&] {
    std::this_thread::sleep_for(300ms);
    // Taken before the cancel, so the measured time includes the cancel call itself.
    cancelledAt = std::chrono::steady_clock::now();
    run.cancel();
  });
  auto r = EnviarArquivo(run, envio.url_envio, envio.cabecalhos, file, nullptr);
  auto returnedAt = std::chrono::steady_clock::now();
  // Joined before the checks so that `cancelledAt` has been set even if the upload came back
  // early.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::is(r.error(), base::ErrCanceled)) << r.error().text();
  EXPECT_LT(returnedAt - cancelledAt.load(), 1s);
}

}  // namespace
}  // namespace velmarin::cloud
