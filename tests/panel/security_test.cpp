// The panel API belongs to one window: every request that does not come from that
// window's page is refused, and a refused request changes nothing, in the store or in
// the vault.

#include <boost/asio/ip/tcp.hpp>

#include "fixture.h"
#include "versao/versao.h"

namespace velmarin::paneltest {
namespace {

// What a refused request must leave as it was.
struct Retrato {
  std::vector<store::ConfigLocal> rotinas;
  std::string pasta;
  // The raw bytes of the sealed token file, not the token, so a rewrite that alters the file shows
  // up even if it holds the same token.
  std::string cofre;
  bool operator==(const Retrato&) const = default;
};

// Nothing is saved to the vault here, so unless a test does it the panel opens without a token.
class Seguranca : public PanelTest {
 protected:
  Retrato retrato() {
    return Retrato{db_->ListConfig().value_or(std::vector<store::ConfigLocal>{}), db_->Pasta().value_or("<erro>"),
                   testkit::readFile(root_ / "pd" / "VelmarinBackup" / "token.dpapi")};
  }
};

// Each request aims at one check, and the status shows which one refused it: 401 for the secret,
// 415 for the body's type, 403 for where it came from, 413 for its size. The snapshot is compared
// once, after them all.
TEST_F(Seguranca, RequestsNotFromTheWindowsPageAreRefusedAndChangeNothing) {
  ASSERT_TRUE(secret::Save(kTokenAceito));
  abrir();
  const std::string chaveAntiga = servidor_->Chave();
  abrir();  // the window the test talks to; the earlier one is gone
  ASSERT_NE(servidor_->Chave(), chaveAntiga);
  // This local hides the fixture's method of the same name, hence this->porta() below.
  const std::string porta = std::to_string(this->porta());
  const std::string chave = "X-Velmarin-Chave: " + servidor_->Chave() + "\r\n";
  const std::string json = "Content-Type: application/json\r\n";
  // Must be a valid save: the end of the test posts it again and expects it to change the store.
  // Being inactive, the routine needs no config.
  const std::string save =
      R"({"pasta_destino":"/outra","rotinas":[{"chave":"6f1d2a3b-4c5d-4e6f-8a9b-0c1d2e3f4a5b","tipo":"zip_arquivos",)"
      R"("nome":"X","horario":"01:00","quantidade_arquivos":1,"retencao_dias":1,"ativo":false}]})";
  const std::string token = R"({"token":"tok-do-atacante"})";

  struct Caso {
    std::string nome, path, headers, body;
    int status;
  };
  // The made-up secret has the real length, 43 characters, and the longer one begins with the real
  // secret, so neither a length check nor a prefix match would be enough. The right secret sent
  // twice is refused as well. The large body is 1,048,577 bytes, one more than 1 << 20.
  const Caso casos[] = {
      {"no secret", "/api/configuracao", json, save, 401},
      {"wrong secret", "/api/configuracao", "X-Velmarin-Chave: " + std::string(43, 'A') + "\r\n" + json, save, 401},
      {"secret of an earlier window", "/api/token", "X-Velmarin-Chave: " + chaveAntiga + "\r\n" + json, token, 401},
      {"secret twice", "/api/token", chave + chave + json, token, 401},
      {"secret with one more character", "/api/token", "x-velmarin-chave: " + servidor_->Chave() + "Z\r\n" + json,
       token, 401},
      {"text/plain body", "/api/configuracao", chave + "Content-Type: text/plain\r\n", save, 415},
      {"form body", "/api/token", chave + "Content-Type: application/x-www-form-urlencoded\r\n", "token=x", 415},
      {"body without a type", "/api/token", chave, token, 415},
      {"foreign Origin", "/api/token", chave + json + "Origin: http://evil.example\r\n", token, 403},
      {"Origin on another port", "/api/token", chave + json + "Origin: http://127.0.0.1:1\r\n", token, 403},
      {"cross-site fetch", "/api/token", chave + json + "Sec-Fetch-Site: cross-site\r\n", token, 403},
      {"cross-site form post", "/api/token",
       chave + json + "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n", token,
       403},
      {"oversized body", "/api/configuracao", chave + json, std::string((1 << 20) + 1, ' '), 413},
  };
  const Retrato antes = retrato();
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    // chamar would add the secret and the JSON type by itself; here the case supplies them or
    // leaves them out.
    const testhttp::Answer a = testhttp::request(this->porta(), "POST", c.path, c.headers, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.head.find("Access-Control-"), std::string::npos) << a.head;
    EXPECT_EQ(a.header("X-Frame-Options"), "DENY");
    EXPECT_EQ(a.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(a.body.find(servidor_->Chave()), std::string::npos);
  }
  // A foreign Host: the name a rebinding attack would use.
  for (const std::string& host : std::vector<std::string>{"evil.example:" + porta, "127.0.0.1:1", "localhost"}) {
    // Written out by hand to choose the Host line. The secret and the type are right, so the 403
    // comes from Host alone, even for the right address with another port.
    const testhttp::Answer a =
        testhttp::roundTrip(this->porta(), "POST /api/token HTTP/1.1\r\nHost: " + host + "\r\n" + chave + json +
                                               "Content-Length: " + std::to_string(token.size()) + "\r\n\r\n" + token);
    EXPECT_EQ(a.status, 403) << host;
    EXPECT_EQ(a.header("X-Frame-Options"), "DENY");
  }
  EXPECT_EQ(retrato(), antes);
  // The session's token in memory is checked too, since the file would not show a change made only
  // there.
  EXPECT_EQ(session_->token(), kTokenAceito);
  EXPECT_TRUE(recebidos("PUT", "/configuracao").empty());

  // The same requests from the window's page go through.
  EXPECT_EQ(chamar("POST", "/api/configuracao", save).status, 200);
  // A broken rule also gets status 200, so it takes a changed store to prove that the save was
  // made.
  EXPECT_NE(retrato(), antes);
}

TEST_F(Seguranca, EveryAnswerCarriesTheProtectiveHeadersAndNoCORS) {
  // Errors must carry the headers as much as the page does, so the list includes a wrong method,
  // an unknown route and a preflight. Without Access-Control headers in the answer, a browser
  // fails a preflight.
  const testhttp::Answer respostas[] = {
      testhttp::request(porta(), "GET", "/"),
      chamar("GET", "/api/session"),
      chamar("GET", "/api/token"),
      chamar("POST", "/api/nada", "{}"),
      testhttp::request(
          porta(), "OPTIONS", "/api/token",
          "Origin: http://127.0.0.1:" + std::to_string(porta()) + "\r\nAccess-Control-Request-Method: POST\r\n"),
  };
  for (const testhttp::Answer& a : respostas) {
    EXPECT_EQ(a.head.find("Access-Control-"), std::string::npos) << a.head;
    EXPECT_EQ(a.header("X-Frame-Options"), "DENY") << a.head;
    EXPECT_EQ(a.header("X-Content-Type-Options"), "nosniff") << a.head;
    EXPECT_NE(a.header("Content-Security-Policy").find("default-src 'none'"), std::string::npos) << a.head;
  }
}

TEST_F(Seguranca, TwoOpeningsGetTwoPortsAndTwoSecretsAndTheFirstNoLongerWorks) {
  // Read before abrir(), which replaces servidor_ and with it the first window's port and secret.
  const int primeiraPorta = porta();
  const std::string primeiraChave = servidor_->Chave();
  EXPECT_EQ(chamar("GET", "/api/session").status, 200);
  abrir();
  EXPECT_NE(porta(), primeiraPorta);
  EXPECT_NE(servidor_->Chave(), primeiraChave);
  // 256 bits at 6 per character is 42.67, so 43 characters; with padding it would be 44.
  EXPECT_EQ(servidor_->Chave().size(), 43u) << "32 bytes, unpadded base64url";
  EXPECT_EQ(servidor_->Chave().find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(testhttp::request(porta(), "GET", "/api/session", "X-Velmarin-Chave: " + primeiraChave + "\r\n").status,
            401);
  EXPECT_EQ(chamar("GET", "/api/session").status, 200);
  EXPECT_FALSE(testhttp::Conn(primeiraPorta).connected()) << "the first window's server is gone";
  EXPECT_EQ(servidor_->BaseURL(), "http://127.0.0.1:" + std::to_string(porta()) + "/");
  // The secret travels after the #, a part of the address that a browser does not send to the
  // server.
  EXPECT_EQ(panel::EnderecoJanela(*servidor_), servidor_->BaseURL() + "#k=" + servidor_->Chave());
}

TEST_F(Seguranca, TheListenerTakesOnlyTheLoopbackAddress) {
  namespace net = boost::asio;
  net::io_context io;
  net::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({net::ip::make_address("127.0.0.2"), static_cast<unsigned short>(porta())}, ec);
  EXPECT_TRUE(ec) << "connected through 127.0.0.2";
}

TEST_F(Seguranca, RoutesAndThePage) {
  EXPECT_EQ(chamar("GET", "/api/token").status, 405);
  EXPECT_EQ(chamar("POST", "/api/nada", "{}").status, 404);
  const testhttp::Answer pagina = testhttp::request(porta(), "GET", "/");
  EXPECT_EQ(pagina.status, 200);
  EXPECT_NE(pagina.body.find("<title>Velmarin Backup</title>"), std::string::npos);
  EXPECT_EQ(
      testhttp::request(porta(), "GET", "/js/app.js").header("Content-Type").find("javascript") == std::string::npos,
      false);
  EXPECT_EQ(testhttp::request(porta(), "GET", "/api/versao").status, 401) << "the API wants the secret";
  // The window's launcher file opens the page as another site would; the API stays closed to it.
  const std::string navegacao =
      "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n";
  EXPECT_EQ(testhttp::request(porta(), "GET", "/", navegacao).status, 200);
  EXPECT_EQ(testhttp::request(porta(), "GET", "/api/session", navegacao).status, 401);
  // The exception is for navigation alone: a cross-site load in no-cors mode, as from an image or
  // script tag, is refused even for the page.
  EXPECT_EQ(testhttp::request(porta(), "GET", "/", "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\n").status,
            403);
  const Json v = json("GET", "/api/versao");
  // build is a number and the rest are strings. ordered_json compares members in sequence, so
  // their order counts too.
  EXPECT_EQ(v, Json::parse(R"({"versao":")" + std::string(versao::Versao) + R"(","build":)" +
                           std::to_string(versao::NumeroBuild()) + R"(,"data":")" + std::string(versao::BuildData) +
                           R"(","texto":")" + versao::Texto() + "\"}"));
  // No token was saved in this test, so the panel starts at the token step.
  EXPECT_EQ(json("GET", "/api/session")["tela"], "token");
  EXPECT_EQ(chamar("HEAD", "/api/session").status, 200);
}

TEST_F(Seguranca, TheCloseRouteAnswersThenCallsTheCloseFunction) {
  int chamadas = 0;
  session_->SetClose([&chamadas] { ++chamadas; });
  // Sent without a body, so chamar adds no Content-Type, and the route must not insist on one.
  const testhttp::Answer a = chamar("POST", "/api/close");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\"ok\":true}\n");
  EXPECT_EQ(chamadas, 1);
}

}  // namespace
}  // namespace velmarin::paneltest
