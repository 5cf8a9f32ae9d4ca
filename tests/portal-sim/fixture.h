#pragma once

// A started simulator in a private folder, and plain httplib calls against it
// shaped like the agent's: bearer token, JSON bodies, presigned PUTs.

#include <httplib.h>

#include <gtest/gtest.h>

#include <string>

#include "portal-sim/simulator.h"
#include "testkit/testkit.h"

namespace velmarin::portalsim::testing {

inline constexpr const char* kToken = "tok-empresa-1";
inline constexpr const char* kChave = "3f2a0c1e-1111-4222-8333-444455556666";

struct Resposta {
  int status = 0;
  std::string body;
  std::string contentType;
  nlohmann::json json;  // discarded when the body is not JSON
};

class SimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim.start().has_value());
    Empresa e;
    e.token = kToken;
    e.id = "7";
    e.nome = "Padaria Pão Bom";
    e.cnpj = "12345678000195";
    e.aceita = true;
    sim.addEmpresa(e);
    Rotina r;
    r.chave = kChave;
    r.tipo = "zip_arquivos";
    r.nome = "Documentos";
    r.horario = "02:00";
    rotinaId = sim.addRotina(kToken, r);
  }

  Resposta chamar(const std::string& method, const std::string& path, const std::string& token = kToken,
                  const std::string& body = "", const std::string& contentType = "application/json") {
    httplib::Client cli(sim.baseURL());
    httplib::Headers h;
    if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
    const std::string full = path.starts_with("/_sim/") || path.starts_with("/r2/") ? path : prefixo() + path;
    httplib::Result r = method == "GET"    ? cli.Get(full, h)
                        : method == "POST" ? cli.Post(full, h, body, contentType)
                        : method == "PUT"  ? cli.Put(full, h, body, contentType)
                                           : cli.Delete(full, h, body, contentType);
    if (!r) {
      ADD_FAILURE() << method << " " << path << ": " << httplib::to_string(r.error());
      return {};
    }
    return {r->status, r->body, r->get_header_value("Content-Type"), nlohmann::json::parse(r->body, nullptr, false)};
  }

  std::string abrirExecucao() {
    auto r = chamar("POST", "/execucoes", kToken, nlohmann::json{{"rotina_id", rotinaId}}.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    return r.json["data"]["id"];
  }

  // Asks for an upload address for a file of `tamanho` bytes; the answer's "data".
  nlohmann::json pedirEnvio(const std::string& execucaoId, std::int64_t tamanho, const std::string& nome = "b.zip") {
    auto r = chamar("POST", "/arquivos/url-envio", kToken,
                    nlohmann::json{{"caminho_relativo", nome},
                                   {"execucao_id", execucaoId},
                                   {"nome", nome},
                                   {"rotina_id", rotinaId},
                                   {"tamanho_bytes", tamanho}}
                        .dump());
    EXPECT_EQ(r.status, 201) << r.body;
    return r.json["data"];
  }

  // The path and query of a presigned address, for httplib calls on the same server.
  std::string alvo(const std::string& url) const { return url.substr(sim.baseURL().size()); }

  httplib::Headers cabecalhos(const nlohmann::json& envio) const {
    httplib::Headers h;
    for (const auto& [k, v] : envio["cabecalhos"].items()) {
      if (k != "Content-Type") h.emplace(k, v.get<std::string>());
    }
    return h;
  }

  // A PUT to the presigned address with the portal's headers, as the agent makes it.
  httplib::Result enviar(const nlohmann::json& envio, const std::string& corpo) {
    httplib::Client cli(sim.baseURL());
    return cli.Put(alvo(envio["url_envio"]), cabecalhos(envio), corpo, envio["cabecalhos"]["Content-Type"]);
  }

  std::string prefixo() const { return sim.portalURL().substr(sim.baseURL().size()); }

  testkit::TempDir dir;
  Simulator sim{{.storageDir = dir.path() / "r2"}};
  std::string rotinaId;
};

}  // namespace velmarin::portalsim::testing
