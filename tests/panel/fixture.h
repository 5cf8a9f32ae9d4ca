#pragma once

// A panel opened in this process as a window would open it: a real store and token
// vault in a private data folder, the portal simulator on loopback, the session and
// its server on a fresh port. Requests go over real connections with the window's
// secret, byte for byte as a page would send them.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/client.h"
#include "http/raw_client.h"
#include "panel/panel.h"
#include "panel/session.h"
#include "portal-sim/simulator.h"
#include "secret/vault.h"
#include "store/db.h"
#include "testkit/testkit.h"

namespace velmarin::paneltest {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

inline constexpr const char* kTokenAceito = "tok-aceito-0001";
inline constexpr const char* kTokenPendente = "tok-pendente-0002";

class PanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "pd");
    fs::create_directories(root_ / "st");
    ASSERT_TRUE(sim_.start());
    sim_.addEmpresa(empresa(kTokenAceito, true));
    sim_.addEmpresa(empresa(kTokenPendente, false));
    auto path = store::DefaultPath();
    ASSERT_TRUE(path) << path.error().text();
    auto db = store::Open(*path);
    ASSERT_TRUE(db) << db.error().text();
    db_ = std::make_shared<store::DB>(std::move(*db));
    client_.emplace(cloud::New(sim_.portalURL(), "1.0.27"));
    abrir();
  }

  void TearDown() override {
    if (servidor_) servidor_->Stop();
    sim_.stop();
  }

  static portalsim::Empresa empresa(const std::string& token, bool aceita) {
    portalsim::Empresa e;
    e.token = token;
    e.nome = aceita ? "Demo Ltda" : "Pendente SA";
    e.cnpj = "12345678000195";
    e.aceita = aceita;
    return e;
  }

  // A new panel opening: a new session (token from the vault) and server.
  void abrir() { abrir(*client_); }
  void abrir(const cloud::Client& client) {
    if (servidor_) servidor_->Stop();
    servidor_.reset();
    session_ = panel::NewSession(client, db_);
    auto s = panel::ServeUI(panel::PaginaEmbutida(), *session_);
    ASSERT_TRUE(s) << s.error().text();
    servidor_ = std::move(*s);
  }

  [[nodiscard]] int porta() const {
    return std::stoi(servidor_->BaseURL().substr(std::string("http://127.0.0.1:").size()));
  }

  // A request with the window's secret; a body goes as JSON.
  testhttp::Answer chamar(const std::string& method, const std::string& path, const std::string& body = {},
                          const std::string& extra = {}) {
    std::string headers = "X-Velmarin-Chave: " + servidor_->Chave() + "\r\n" + extra;
    if (!body.empty()) headers += "Content-Type: application/json\r\n";
    return testhttp::request(porta(), method, path, headers, body);
  }

  // The JSON answer of a request that must answer `status`.
  Json json(const std::string& method, const std::string& path, const std::string& body = {}, int status = 200) {
    const testhttp::Answer a = chamar(method, path, body);
    EXPECT_EQ(a.status, status) << method << " " << path << ": " << a.body;
    EXPECT_EQ(a.header("Content-Type"), "application/json; charset=utf-8");
    Json j = Json::parse(a.body, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << a.body;
    return j;
  }

  [[nodiscard]] std::string vault() const {
    auto t = secret::Load();
    EXPECT_TRUE(t) << t.error().text();
    return t ? *t : std::string("<erro>");
  }

  [[nodiscard]] std::vector<portalsim::Recebido> recebidos(const std::string& method, const std::string& parte) const {
    std::vector<portalsim::Recebido> out;
    for (auto& r : sim_.recebidos()) {
      if (r.method == method && r.path.find(parte) != std::string::npos) out.push_back(r);
    }
    return out;
  }

  testkit::TempDir root_;
  testkit::ScopedEnv programData_{"ProgramData", (root_ / "pd").string()};
  portalsim::Simulator sim_{{.storageDir = root_ / "st"}};
  std::shared_ptr<store::DB> db_;
  std::optional<cloud::Client> client_;
  std::unique_ptr<panel::Session> session_;
  std::unique_ptr<panel::Servidor> servidor_;
};

}  // namespace velmarin::paneltest
