// The storage side: presigned PUT and GET with their signature, expiry, header
// and length checks, and the catalogue's view of what arrived.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fixture.h"

namespace velmarin::portalsim::testing {
namespace {

using nlohmann::json;

// These tests follow a file through the storage: ask for an address with pedirEnvio, PUT the bytes
// with enviar, then confirm or report a failure to the portal. The address and its headers come
// from the portal's answer, and the tests alter them to provoke refusals. Objects lie under
// dir/r2, where arquivosEm counts regular files at any depth and takes a missing folder as zero.
// Leftovers of a refused or broken upload would show in that count, whatever their name.
std::size_t arquivosEm(const std::filesystem::path& dir) {
  if (!std::filesystem::exists(dir)) return 0;
  std::size_t n = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) n += e.is_regular_file() ? 1 : 0;
  return n;
}

TEST_F(SimTest, DeliveredFileIsStoredConfirmedListedAndDownloadable) {
  const std::string exe = abrirExecucao();
  // The announced size must equal the length of the body sent next, here 10 bytes.
  const json envio = pedirEnvio(exe, 10, "docs-2026-10-15.zip");
  auto put = enviar(envio, "0123456789");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 200) << put->body;
  EXPECT_EQ(testkit::readFile(sim.objeto(envio["chave_r2"])), "0123456789");

  // The PUT alone does not finish an upload; the agent also has to tell the portal.
  auto confirmado = chamar("POST", "/arquivos/confirmar", kToken,
                           json{{"arquivo_id", envio["arquivo_id"]}, {"tamanho_bytes", 10}}.dump());
  ASSERT_EQ(confirmado.status, 200) << confirmado.body;
  EXPECT_EQ(confirmado.json["data"]["status"], "enviado");
  EXPECT_EQ(confirmado.json["data"]["baixavel"], true);
  EXPECT_TRUE(confirmado.json["data"]["enviado_em"].is_string());
  // The used space matches the one confirmed file.
  EXPECT_EQ(chamar("GET", "/configuracao").json["data"]["info_armazenamento"]["bytes_usados"], 10);

  auto download = chamar("GET", "/arquivos/" + envio["arquivo_id"].get<std::string>() + "/download");
  ASSERT_EQ(download.status, 200) << download.body;
  EXPECT_EQ(download.json["data"]["nome"], "docs-2026-10-15.zip");
  EXPECT_EQ(download.json["data"]["tamanho_bytes"], 10);
  httplib::Client cli(sim.baseURL());
  // No bearer token is sent: the signature inside the address is what grants access.
  auto get = cli.Get(alvo(download.json["data"]["url_download"]));
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->body, "0123456789");

  // The upload address is good for PUT only, the download address for GET only.
  EXPECT_EQ(cli.Get(alvo(envio["url_envio"]))->status, 403);
  // The headers are the right ones for the upload, so the method is what gets this refused.
  EXPECT_EQ(cli.Put(alvo(download.json["data"]["url_download"]), cabecalhos(envio), "x", "application/zip")->status,
            403);

  // The PUT body is not kept among the received requests.
  const auto recebidos = sim.recebidos();
  // Finds the first PUT, the successful upload, and not the refused one just above. Its
  // Content-Length is kept although its body is not.
  auto it = std::ranges::find_if(recebidos, [](const Recebido& r) { return r.method == "PUT"; });
  ASSERT_NE(it, recebidos.end());
  EXPECT_TRUE(it->body.empty());
  EXPECT_EQ(it->headers.find("content-length")->second, "10");
}

TEST_F(SimTest, UploadRefusalsStoreNothingAndKeepTheFileUnconfirmed) {
  const std::string exe = abrirExecucao();
  const json envio = pedirEnvio(exe, 10);
  const std::string url = alvo(envio["url_envio"]);
  // Cuts from the signature parameter to the end, leaving an address with no signature at all.
  const std::string semAssinatura = url.substr(0, url.find("&assinatura="));
  std::string adulterada = url;
  // Swaps the last character for one that surely differs: '0' becomes '1', anything else becomes
  // '0'. This relies on the signature being the end of the address.
  adulterada.back() = adulterada.back() == '0' ? '1' : '0';
  std::string outraExpiracao = url;
  // "expira=" has 7 characters, so +7 is the first character of its value. The signature stays as
  // it was and no longer matches the changed expiry.
  outraExpiracao.replace(outraExpiracao.find("expira=") + 7, 1, "9");

  httplib::Headers semMeta;  // Content-Type right, the other signed header missing
  httplib::Headers metaErrado = cabecalhos(envio);
  metaErrado.find("X-Amz-Meta-Arquivo-Id")->second = "arq-outro";

  struct Caso {
    const char* nome;
    std::string alvo;
    httplib::Headers headers;
    std::string corpo, contentType;
    int status;
    const char* codigo;
  };
  // A missing signature is AccessDenied; a changed address or header is SignatureDoesNotMatch. The
  // last case is signed correctly but sends 11 bytes where 10 were announced, which is a 400.
  const Caso casos[] = {
      {"assinatura adulterada", adulterada, cabecalhos(envio), "0123456789", "application/zip", 403,
       "SignatureDoesNotMatch"},
      {"expiração trocada", outraExpiracao, cabecalhos(envio), "0123456789", "application/zip", 403,
       "SignatureDoesNotMatch"},
      {"sem assinatura", semAssinatura, cabecalhos(envio), "0123456789", "application/zip", 403, "AccessDenied"},
      {"sem cabeçalho do portal", url, semMeta, "0123456789", "application/zip", 403, "SignatureDoesNotMatch"},
      {"cabeçalho com outro valor", url, metaErrado, "0123456789", "application/zip", 403, "SignatureDoesNotMatch"},
      {"outro Content-Type", url, cabecalhos(envio), "0123456789", "application/octet-stream", 403,
       "SignatureDoesNotMatch"},
      {"tamanho diferente do anunciado", url, cabecalhos(envio), "01234567890", "application/zip", 400,
       "InvalidArgument"},
  };
  httplib::Client cli(sim.baseURL());
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    auto r = cli.Put(c.alvo, c.headers, c.corpo, c.contentType);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    EXPECT_NE(r->body.find(std::string("<Code>") + c.codigo + "</Code>"), std::string::npos) << r->body;
  }

  // A chunked body has no Content-Length to hold against the announced size.
  auto chunked = cli.Put(
      url, cabecalhos(envio),
      [](std::size_t, httplib::DataSink& sink) {
        // A content provider without a length makes httplib send the body in chunks. The 10 bytes
        // are the right amount, so the refusal is about the missing length alone.
        sink.write("0123456789", 10);
        sink.done();
        return true;
      },
      "application/zip");
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->status, 411);

  // Checked after all the refusals together; a partly written file would count as well.
  EXPECT_EQ(arquivosEm(dir.path() / "r2"), 0u);
  auto confirmar = chamar("POST", "/arquivos/confirmar", kToken,
                          json{{"arquivo_id", envio["arquivo_id"]}, {"tamanho_bytes", 10}}.dump());
  // The confirmation names the announced size, but no object has arrived, so the claim is refused.
  EXPECT_EQ(confirmar.status, 409);
  EXPECT_EQ(confirmar.json["erro"]["codigo"], "arquivo_nao_recebido");
}

TEST_F(SimTest, ExpiredAddressesAreRefused) {
  // Must come before the address is requested, because the expiry is part of the address.
  sim.setPresignTTL(std::chrono::seconds(0));
  const json envio = pedirEnvio(abrirExecucao(), 3);
  auto r = enviar(envio, "abc");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  // The status is 403 as for a bad signature; the text tells the two apart.
  EXPECT_NE(r->body.find("Request has expired"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(sim.objeto(envio["chave_r2"])));
}

TEST_F(SimTest, ConfirmationChecksTheAnnouncedSize) {
  const json envio = pedirEnvio(abrirExecucao(), 4);
  ASSERT_EQ(enviar(envio, "abcd")->status, 200);
  // Four bytes were announced and stored, so 5 contradicts the portal's own figure even though the
  // upload succeeded.
  auto errado = chamar("POST", "/arquivos/confirmar", kToken,
                       json{{"arquivo_id", envio["arquivo_id"]}, {"tamanho_bytes", 5}}.dump());
  EXPECT_EQ(errado.json["errors"], json({{"tamanho_bytes", {"validation.same"}}}));
  auto desconhecido =
      chamar("POST", "/arquivos/confirmar", kToken, json{{"arquivo_id", "arq-999"}, {"tamanho_bytes", 4}}.dump());
  EXPECT_EQ(desconhecido.json["errors"], json({{"arquivo_id", {"validation.exists"}}}));
}

TEST_F(SimTest, FailureNoticeMarksTheFileAndDownloadIsRefused) {
  // No PUT follows: the agent can report a failure for a file that never arrived.
  const json envio = pedirEnvio(abrirExecucao(), 4);
  auto falha =
      chamar("POST", "/arquivos/falha", kToken,
             json{{"arquivo_id", envio["arquivo_id"]}, {"mensagem", "envio ao R2 recusado (HTTP 403)"}}.dump());
  ASSERT_EQ(falha.status, 200) << falha.body;
  EXPECT_EQ(falha.json["data"]["status"], "falhou");
  EXPECT_EQ(falha.json["data"]["mensagem_erro"], "envio ao R2 recusado (HTTP 403)");
  auto download = chamar("GET", "/arquivos/" + envio["arquivo_id"].get<std::string>() + "/download");
  // The file exists but is marked as failed, so this is a conflict, unlike the 404 for an unknown
  // id below.
  EXPECT_EQ(download.status, 409);
  EXPECT_EQ(chamar("GET", "/arquivos/arq%2F999/download").status, 404);
}

// Opens a raw connection and sends `pedido` (a whole request head), without reading the answer.
int conectar(int port, const std::string& pedido) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port and address go into the structure in network byte order.
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // MSG_NOSIGNAL turns a connection closed by the server into an error return; SIGPIPE would end
  // the whole test program.
  EXPECT_EQ(::send(fd, pedido.data(), pedido.size(), MSG_NOSIGNAL), static_cast<ssize_t>(pedido.size()));
  // The caller owns the descriptor and has to close it.
  return fd;
}

// Opens a raw connection, sends a PUT announcing `anunciado` bytes but only `corpo`, then hangs up.
void putInterrompido(int port, const std::string& alvo, const httplib::Headers& headers, std::size_t anunciado,
                     const std::string& corpo) {
  // Written by hand because an httplib client would set Content-Length to the true length of the
  // body.
  std::string req = "PUT " + alvo + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(anunciado) +
                    "\r\nContent-Type: application/zip\r\n";
  // cabecalhos leaves Content-Type out, so it is written above and does not appear twice.
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  const int fd = conectar(port, req + "\r\n" + corpo);
  ::shutdown(fd, SHUT_WR);
  // The write side is shut, so the server knows that no more bytes will come. Reading until it
  // closes or fails lets it finish with the broken upload before the caller looks at the folder.
  char buf[512];
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
  ::close(fd);
}

TEST_F(SimTest, BrokenUploadLeavesNoObjectAndKeepsAnEarlierOne) {
  const json envio = pedirEnvio(abrirExecucao(), 10);
  // Five of ten announced bytes.
  putInterrompido(sim.port(), alvo(envio["url_envio"]), cabecalhos(envio), 10, "01234");
  EXPECT_EQ(arquivosEm(dir.path() / "r2"), 0u);

  ASSERT_EQ(enviar(envio, "0123456789")->status, 200);
  // The address is still valid after a successful upload, so this broken PUT aims at the object
  // already stored. The old content must stay whole, which means new bytes cannot be written
  // straight over it.
  putInterrompido(sim.port(), alvo(envio["url_envio"]), cabecalhos(envio), 10, "XYZ");
  EXPECT_EQ(testkit::readFile(sim.objeto(envio["chave_r2"])), "0123456789");
  // One file: the stored object, with no partial file beside it.
  EXPECT_EQ(arquivosEm(dir.path() / "r2"), 1u);
}

TEST_F(SimTest, InjectedStatusOnTheStorageRefusesTheUploadAndStoresNothing) {
  const json envio = pedirEnvio(abrirExecucao(), 3);
  // "/r2/" is just the start of the upload's path, and the fault still applies to it.
  sim.injectStatus("PUT", "/r2/", 503, "<Error><Code>SlowDown</Code></Error>");
  auto r = enviar(envio, "abc");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_FALSE(std::filesystem::exists(sim.objeto(envio["chave_r2"])));
  // The fault is spent and did not use up the address: the same one now takes the file.
  EXPECT_EQ(enviar(envio, "abc")->status, 200);
}

}  // namespace
}  // namespace velmarin::portalsim::testing
