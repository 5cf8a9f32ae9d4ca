// The object storage behind the presigned addresses: a PUT streams the body to
// a file under the storage folder, a GET streams the file back. Both check the
// address's signature and expiry; the PUT also checks the headers the portal
// told the agent to send and the announced length, and refuses chunked bodies.

#include <atomic>
#include <charconv>
#include <cstdio>
#include <memory>

#include "portal-sim/internal.h"

namespace velmarin::portalsim::detail {
namespace {

constexpr std::size_t kBufferDisco = 1u << 20;
constexpr std::size_t kPedacoLeitura = 256u << 10;

void erroS3(httplib::Response& res, int status, std::string_view code, std::string_view message) {
  res.status = status;
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>";
  xml.append(code).append("</Code><Message>").append(message).append("</Message></Error>");
  res.set_content(xml, "application/xml");
}

std::optional<std::int64_t> numero(std::string_view s) {
  std::int64_t n = 0;
  const auto [fim, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || fim != s.data() + s.size() || s.empty() || n < 0) return std::nullopt;
  return n;
}

// Refusing an upload without reading its body leaves the body's bytes on the
// connection, where the server would take them for the next request. Small
// bodies are therefore read and dropped first; a large one is left unread, as
// the real storage does, and the client sees the answer before it finishes.
constexpr std::size_t kDescarteMaximo = 8u << 20;

struct FecharArquivo {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

void descartarCorpo(const httplib::Request& req, const httplib::ContentReader* reader) {
  if (reader == nullptr) return;
  const auto declarado = numero(req.get_header_value("Content-Length"));
  if (declarado && static_cast<std::size_t>(*declarado) > kDescarteMaximo) return;
  std::size_t lidos = 0;
  (void)(*reader)([&](const char*, std::size_t n) {
    lidos += n;
    return lidos <= kDescarteMaximo;
  });
}

void Server::storage(Chamada& c, const httplib::ContentReader* reader) {
  const std::string& method = c.req.method;
  const auto recusar = [&](int status, std::string_view code, std::string_view message) {
    descartarCorpo(c.req, reader);
    erroS3(c.res, status, code, message);
  };
  if (method != "GET" && method != "HEAD" && method != "PUT") {
    return recusar(405, "MethodNotAllowed", "The specified method is not allowed against this resource.");
  }
  const auto expira = numero(c.req.get_param_value("expira"));
  const std::string assinatura = c.req.get_param_value("assinatura");
  if (!expira || assinatura.empty()) {
    return recusar(403, "AccessDenied", "Query-string authentication requires expira and assinatura.");
  }
  const std::string_view metodoAssinado = method == "HEAD" ? std::string_view("GET") : std::string_view(method);
  if (!assinador.confere(metodoAssinado, c.path, *expira, assinatura)) {
    return recusar(403, "SignatureDoesNotMatch", "The request signature does not match.");
  }
  const auto agora = std::chrono::system_clock::now().time_since_epoch();
  if (std::chrono::duration_cast<std::chrono::seconds>(agora).count() >= *expira) {
    return recusar(403, "AccessDenied", "Request has expired");
  }

  const std::string chave = c.path.substr(kStoragePrefix.size());
  const std::filesystem::path destino = opts.storageDir / chave;
  std::map<std::string, std::string> cabecalhos;
  std::int64_t anunciado = 0;
  bool recebido = false;
  {
    std::lock_guard lock(mu);
    const ArquivoReg* a = estado.arquivoPorChaveR2(chave);
    if (a == nullptr) return recusar(404, "NoSuchKey", "The specified key does not exist.");
    cabecalhos = a->cabecalhos;
    anunciado = a->tamanhoBytes;
    recebido = a->objetoRecebido;
  }

  if (method != "PUT") {
    if (!recebido) return recusar(404, "NoSuchKey", "The specified key does not exist.");
    std::error_code ec;
    const auto tamanho = std::filesystem::file_size(destino, ec);
    std::shared_ptr<std::FILE> f(std::fopen(destino.c_str(), "rb"), FecharArquivo{});
    if (ec || !f) return recusar(500, "InternalError", "The object could not be read.");
    // A cut download announces the whole length and stops sending at the cut.
    const auto limite = static_cast<std::size_t>(tomarCorte(c.path).value_or(static_cast<std::int64_t>(tamanho)));
    c.res.status = 200;
    c.res.set_content_provider(tamanho, "application/octet-stream",
                               [f, limite](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 if (offset >= limite) return false;
                                 std::vector<char> buf(std::min({length, kPedacoLeitura, limite - offset}));
                                 if (fseeko(f.get(), static_cast<off_t>(offset), SEEK_SET) != 0) return false;
                                 const std::size_t n = std::fread(buf.data(), 1, buf.size(), f.get());
                                 return n > 0 && sink.write(buf.data(), n);
                               });
    return;
  }

  // The upload must carry every header the portal handed out, with the same value.
  for (const auto& [nome, valor] : cabecalhos) {
    if (!c.req.has_header(nome) || c.req.get_header_value(nome) != valor) {
      return recusar(403, "SignatureDoesNotMatch", "Signed header " + nome + " is missing or differs.");
    }
  }
  if (c.req.has_header("Transfer-Encoding")) {
    return recusar(411, "MissingContentLength", "Chunked uploads are not accepted; send a Content-Length.");
  }
  const std::size_t quantos = c.req.get_header_value_count("Content-Length");
  if (quantos == 0) return recusar(411, "MissingContentLength", "You must provide the Content-Length header.");
  const auto declarado = numero(c.req.get_header_value("Content-Length"));
  if (quantos != 1 || !declarado) {
    return recusar(400, "InvalidArgument", "Exactly one valid Content-Length header is required.");
  }
  if (*declarado != anunciado) {
    return recusar(400, "InvalidArgument",
                   "Content-Length " + std::to_string(*declarado) + " differs from the announced size " +
                       std::to_string(anunciado) + ".");
  }

  // Stream to a private name beside the object, so a broken upload never replaces a good one.
  static std::atomic<std::uint64_t> sequencia{0};
  std::error_code ec;
  std::filesystem::create_directories(destino.parent_path(), ec);
  const std::filesystem::path parcial =
      destino.parent_path() / ("." + destino.filename().string() + ".parcial-" + std::to_string(++sequencia));
  std::unique_ptr<std::FILE, FecharArquivo> f(std::fopen(parcial.c_str(), "wb"));
  if (ec || !f) return recusar(500, "InternalError", "The object could not be stored.");
  std::vector<char> buffer(kBufferDisco);
  std::setvbuf(f.get(), buffer.data(), _IOFBF, buffer.size());

  std::int64_t chegou = 0;
  bool escrito = true;
  const bool lido = reader == nullptr || (*reader)([&](const char* data, std::size_t n) {
                      chegou += static_cast<std::int64_t>(n);
                      escrito = std::fwrite(data, 1, n, f.get()) == n;
                      return escrito && chegou <= *declarado;
                    });
  const bool fechado = std::fclose(f.release()) == 0;
  if (!lido || !escrito || !fechado || chegou != *declarado) {
    std::filesystem::remove(parcial, ec);
    if (!escrito || !fechado) return erroS3(c.res, 500, "InternalError", "The object could not be stored.");
    return erroS3(c.res, 400, "IncompleteBody",
                  "You did not provide the number of bytes specified by the Content-Length HTTP header.");
  }
  std::filesystem::rename(parcial, destino, ec);
  if (ec) {
    std::filesystem::remove(parcial, ec);
    return erroS3(c.res, 500, "InternalError", "The object could not be stored.");
  }
  {
    std::lock_guard lock(mu);
    if (ArquivoReg* a = estado.arquivoPorChaveR2(chave)) a->objetoRecebido = true;
  }
  c.res.status = 200;
}

}  // namespace velmarin::portalsim::detail
