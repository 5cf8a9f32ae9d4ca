#pragma once

// The panel's shared state and the screens of onboarding: which step the page shows
// (token, company acceptance, configuration), decided on every request from the token
// and the portal's answers, and the two local mirrors (destination folder, the portal's
// routines) refreshed whenever the portal's configuration is read. The token reaches the
// vault only once the company is accepted; until then it lives in this session only.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "cloud/client.h"
#include "http/router.h"
#include "job/hub.h"
#include "job/run.h"
#include "store/db.h"

namespace velmarin::panel {

using Json = nlohmann::ordered_json;

// A routine as the configuration step shows it.
struct rotinaTela {
  std::string chave{};
  std::string tipo{};
  std::string nome{};
  std::string horario{};
  std::int64_t quantidade_arquivos = 0;
  std::int64_t retencao_dias = 0;
  bool ativo = false;
  std::string motor{};           // left out of the answer when empty
  Json config = Json::object();  // the routine's detail object as stored
  bool senha_definida = false;   // the password itself never leaves the store
};
void to_json(Json& j, const rotinaTela& r);

// The screen record the page draws: the step and what it shows.
struct tela {
  std::string tela{};  // "token", "aceite" or "config"
  std::string erro{};  // left out when empty
  std::optional<cloud::Empresa> empresa{};
  std::optional<cloud::ConfiguracaoData> config{};
  std::vector<rotinaTela> locais{};        // left out when empty
  std::vector<cloud::Arquivo> arquivos{};  // left out when empty
};
void to_json(Json& j, const tela& t);

inline constexpr const char* kTelaToken = "token";
inline constexpr const char* kTelaAceite = "aceite";
inline constexpr const char* kTelaConfig = "config";

// The detail text of a stored routine as a JSON value: {} when it is empty or is not JSON.
[[nodiscard]] Json detalheTela(const std::string& texto);

// The configuration step's routines: the local ones when there is at least one (the
// portal's play no part then), else the portal's active routines with a key.
[[nodiscard]] std::vector<rotinaTela> juntar(const std::vector<cloud::RotinaRemota>& remotas,
                                             const std::vector<store::ConfigLocal>& locais);

class Session;
// A session whose token comes from the vault (none when it cannot be read). Without a
// hub it makes its own, whose runs are ended only by their cancellation flag.
[[nodiscard]] std::unique_ptr<Session> NewSession(const cloud::Client& cloud, std::shared_ptr<store::DB> db,
                                                  base::LogSink log = base::noLog,
                                                  std::shared_ptr<job::Hub> hub = nullptr);

class Session {
 public:
  // `db` may be null (handlers that need it say so); `cloud` outlives the session, and
  // every manual run gets a copy of it. Failures the answers pass over (vault, local
  // folder, mirror) and a run's bookkeeping failures go to `log`.
  Session(const cloud::Client& cloud, std::shared_ptr<store::DB> db, base::LogSink log = base::noLog,
          std::shared_ptr<job::Hub> hub = nullptr);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The panel API's routes.
  [[nodiscard]] http::Router Handler();
  // What the close route calls.
  void SetClose(std::function<void()> close);
  // Abandons the portal calls still running (the window is gone).
  void Encerrar() { ctx_.cancel(); }

  // The context of the portal calls.
  [[nodiscard]] const base::Context& ctx() const { return ctx_; }
  // The screen for the current state, asking the portal as needed.
  [[nodiscard]] tela snapshot(const base::Context& ctx);
  // Records the portal configuration's destination folder and routines locally.
  void remember(const cloud::ConfiguracaoData& cfg);
  [[nodiscard]] std::vector<rotinaTela> locais(const cloud::ConfiguracaoData& cfg);
  // Writes the token to the vault when there is one.
  [[nodiscard]] base::Result<> persist();

  void handleSession(const http::Request& req, http::Response& res);
  void handleToken(const http::Request& req, http::Response& res);
  void handleAceitar(const http::Request& req, http::Response& res);
  void handleConfig(const http::Request& req, http::Response& res);
  void handleClose(const http::Request& req, http::Response& res);

  // Run control and history (execucoes.cpp).
  void handleExecutar(const http::Request& req, http::Response& res);
  void handleExecutarStatus(const http::Request& req, http::Response& res);
  void handleExecucoes(const http::Request& req, http::Response& res);
  void handleExecucaoLog(const http::Request& req, http::Response& res);
  void handleCancelar(const http::Request& req, http::Response& res);
  void handleExcluir(const http::Request& req, http::Response& res);

  // Cloud files, downloads, pickers and tools (arquivos.cpp).
  void handlePainel(const http::Request& req, http::Response& res);
  void handleDownload(const http::Request& req, http::Response& res);
  void handleFiles(const http::Request& req, http::Response& res);
  void handleFolder(const http::Request& req, http::Response& res);
  void handleFerramentas(const http::Request& req, http::Response& res);

  // The pause between two looks at a run asked to cancel (for tests: a virtual clock).
  void SetEsperaCancelamento(job::Espera espera) { esperaCancelamento_ = std::move(espera); }
  // The hub of this window's manual run.
  [[nodiscard]] const std::shared_ptr<job::Hub>& hub() const { return hub_; }

  [[nodiscard]] std::string token() const;
  [[nodiscard]] std::string pasta() const;
  [[nodiscard]] store::DB* db() const { return db_.get(); }
  [[nodiscard]] const cloud::Client& cloud() const { return cloud_; }

 private:
  friend std::unique_ptr<Session> NewSession(const cloud::Client& cloud, std::shared_ptr<store::DB> db,
                                             base::LogSink log, std::shared_ptr<job::Hub> hub);
  // persist, its failure written to the log.
  void guardarToken();
  // The newest files in the cloud: the first page, as the panel shows them (arquivos.cpp).
  [[nodiscard]] base::Result<cloud::ArquivosPage> arquivosRecentes(const base::Context& ctx,
                                                                   const std::string& token) const;

  mutable std::mutex mu_;  // guards token_, pasta_ and closeFunc_
  std::string token_;
  std::string pasta_;
  const cloud::Client& cloud_;
  const std::shared_ptr<store::DB> db_;
  const std::shared_ptr<job::Hub> hub_;
  job::Espera esperaCancelamento_ = job::esperaReal;
  std::function<void()> closeFunc_;
  const base::LogSink log_;
  // The portal calls of every handler, abandoned once the window is gone.
  const base::Context ctx_ = base::Context::Background().withCancel();
};

}  // namespace velmarin::panel
