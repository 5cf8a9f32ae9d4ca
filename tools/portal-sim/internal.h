#pragma once

// What the simulator's pieces share: the portal's records, the state they live
// in, and the server object whose handlers the portal, storage and control
// files implement.

#include <httplib.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "portal-sim/assinatura.h"
#include "portal-sim/simulator.h"

namespace velmarin::portalsim::detail {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view kPortalPrefix = "/api/v1/integrations/backup";
inline constexpr std::string_view kStoragePrefix = "/r2/";
inline constexpr std::string_view kControlPrefix = "/_sim/";
inline constexpr std::string_view kUpdaterPrefix = "/api/v1/sistemas/velmarin_backup/updater";

struct EmpresaEstado {
  Empresa dados;
  std::int64_t idNumero = 0;
  std::optional<std::string> aceitoEm, hostname, versaoAgente, vistoEm;
  std::vector<Rotina> rotinas;
};

struct ExecucaoReg {
  std::string id, token, rotinaId, status = "em_andamento";
  std::optional<std::string> mensagem, arquivoId, concluidoEm;
  std::string iniciadoEm;
};

struct ArquivoReg {
  std::string id, token, rotinaId, rotinaNome, chave, tipo, execucaoId, nome, caminhoRelativo;
  std::string chaveR2, status = "pendente";
  std::int64_t tamanhoBytes = 0;
  std::optional<std::string> enviadoEm, mensagemErro;
  std::map<std::string, std::string> cabecalhos;  // what the upload must carry
  bool objetoRecebido = false;                    // a complete PUT reached the storage
};

struct Falha {  // one injected fault
  std::string method, pathPart;
  int times = 1;
  int status = 0;  // 0: a delay, not a status
  std::string body;
  std::chrono::milliseconds delay{0};

  static Falha comStatus(std::string method, std::string pathPart, int status, std::string body, int times) {
    Falha f;
    f.method = std::move(method);
    f.pathPart = std::move(pathPart);
    f.status = status;
    f.body = std::move(body);
    f.times = times;
    return f;
  }
  static Falha comAtraso(std::string method, std::string pathPart, std::chrono::milliseconds delay, int times) {
    Falha f;
    f.method = std::move(method);
    f.pathPart = std::move(pathPart);
    f.delay = delay;
    f.times = times;
    return f;
  }
};

struct ReleaseSim {  // a release published on the update portal (updater.cpp)
  Json registro;
  std::string instalador;
};

struct Corte {  // a download cut short (catalogo.cpp)
  std::string pathPart;
  std::int64_t bytes = 0;
  int times = 1;
};

// Everything the portal knows; guarded by Server::mu.
struct Estado {
  std::map<std::string, EmpresaEstado> empresas;  // by token
  std::vector<ExecucaoReg> execucoes;
  std::vector<ArquivoReg> arquivos;  // in creation order
  std::vector<Json> heartbeats;
  std::int64_t proximoId = 1;  // shared counter for every id the portal hands out
  std::int64_t proximaEmpresa = 1;

  [[nodiscard]] EmpresaEstado* empresa(const std::string& token);
  [[nodiscard]] ExecucaoReg* execucao(const std::string& token, const std::string& id);
  [[nodiscard]] ArquivoReg* arquivo(const std::string& token, const std::string& id);
  [[nodiscard]] ArquivoReg* arquivoPorChaveR2(const std::string& chaveR2);
  [[nodiscard]] std::string novoId(std::string_view prefixo) {
    return std::string(prefixo) + std::to_string(proximoId++);
  }
};

// A request after the common steps: the raw path, split query and the body as read.
struct Chamada {
  const httplib::Request& req;
  httplib::Response& res;
  std::string path;   // raw, still percent-encoded
  std::string query;  // raw, without "?"
  std::string body;
};

// Answer helpers shared by the route files.
void responderJson(httplib::Response& res, int status, const Json& body);
void responderErro(httplib::Response& res, int status, std::string_view codigo, std::string_view mensagem);
[[nodiscard]] std::string percentDecode(std::string_view s);
[[nodiscard]] std::vector<std::string> segmentos(std::string_view rawPath);  // split on "/", each decoded
[[nodiscard]] std::string agoraUTC();
// Reads and drops a refused request's body when it is small enough (storage.cpp).
void descartarCorpo(const httplib::Request& req, const httplib::ContentReader* reader);

// Records of the seed file and the control routes ("empresas" entries may carry "rotinas").
[[nodiscard]] base::Result<Empresa> empresaDeJson(const nlohmann::json& j);
[[nodiscard]] base::Result<Rotina> rotinaDeJson(const nlohmann::json& j);
struct Server;
[[nodiscard]] base::Result<> carregarSemente(Server& s, const nlohmann::json& seed);

struct Server {
  Simulator::Options opts;
  httplib::Server http;
  std::thread thread;
  int port = 0;
  Assinador assinador;
  std::chrono::seconds presignTTL{15 * 60};

  mutable std::mutex mu;
  std::condition_variable parado;  // wakes injected delays when the server stops or releases them
  bool parando = false;
  std::uint64_t liberacoes = 0;  // how often the delays in progress were released
  Estado estado;
  std::vector<Recebido> recebidos;
  std::vector<Falha> falhas;
  std::vector<Corte> cortes;
  std::map<std::string, ReleaseSim> releases;  // by system ("windows", "linux")

  explicit Server(Simulator::Options o);
  void atender(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader);
  [[nodiscard]] std::string baseURL() const { return "http://" + opts.host + ":" + std::to_string(port); }

  // Takes the injected faults that match this request (one use each) and waits the delays.
  // Returns true when an injected status has been answered.
  bool aplicarFalhas(const httplib::Request& req, httplib::Response& res, const std::string& rawPath);

  // Route families (portal.cpp, storage.cpp, control.cpp).
  void portal(Chamada& c);
  void storage(Chamada& c, const httplib::ContentReader* reader);
  void control(Chamada& c);
  void updater(Chamada& c);

  // Records (portal.cpp), called with mu held.
  [[nodiscard]] Json empresaJson(const EmpresaEstado& e) const;
  [[nodiscard]] Json configuracaoJson(const EmpresaEstado& e) const;
  [[nodiscard]] Json arquivoJson(const ArquivoReg& a, bool interno) const;
  [[nodiscard]] Json execucaoJson(const ExecucaoReg& x, bool interno) const;
  [[nodiscard]] Json rotinaJson(const Rotina& r) const;
  [[nodiscard]] std::int64_t bytesUsados(const std::string& token) const;
  [[nodiscard]] std::string urlAssinada(std::string_view method, const std::string& chaveR2,
                                        std::string* expiraEm) const;

  // Operations shared by the in-process API and the control routes; each takes mu.
  void adicionarEmpresa(Empresa e);
  void definirAtiva(const std::string& token, bool ativa);
  std::string adicionarRotina(const std::string& token, Rotina r);
  void injetar(Falha f);
  // Catalogue entries and cut downloads (catalogo.cpp); each takes mu.
  std::string adicionarArquivo(const std::string& token, const std::string& nome, const std::string& conteudo,
                               std::optional<std::int64_t> tamanho);
  void injetarCorte(Corte c);
  // How many body bytes the download of rawPath may send before the connection drops; nothing: all.
  [[nodiscard]] std::optional<std::int64_t> tomarCorte(const std::string& rawPath);
  void definirTTL(std::chrono::seconds ttl);
  void liberarAtrasos();
  void limparRecebidos();
  [[nodiscard]] std::vector<Recebido> copiaRecebidos() const;
  [[nodiscard]] Json listaExecucoes() const;
  [[nodiscard]] Json listaArquivos() const;
  [[nodiscard]] Json listaHeartbeats() const;
  [[nodiscard]] Json listaRotinas(const std::string& token) const;
};

}  // namespace velmarin::portalsim::detail
