#pragma once

// The live log of one run: the lines the panel's page polls while the run goes
// on, mirrored into the store once the run's history row exists.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmarin::store {
class DB;
}

namespace velmarin::job {

// One live log line: the local hour (HH:MM:SS) and the text.
struct Linha {
  std::string Hora{};
  std::string Texto{};

  bool operator==(const Linha&) const = default;
};

// A copy of a live log for the page; later lines do not change it.
struct View {
  std::string ID{};
  std::string Nome{};
  std::string Status{};
  std::vector<Linha> Linhas{};

  bool operator==(const View&) const = default;
};

// {"hora": ..., "texto": ...} and {"id", "nome", "status", "linhas"}, in that order.
void to_json(nlohmann::ordered_json& j, const Linha& l);
void to_json(nlohmann::ordered_json& j, const View& v);

// The live log of one run. Every member is safe to call from several threads.
//
// Lines reach the store in batches, each batch in one transaction: a line
// that comes 250 ms or more after the last write is written at once with
// every line still waiting; one that comes sooner waits, and a thread of the
// log writes it once the 250 ms are up. A status change writes what is
// waiting at once. A batch the store refuses stays waiting and goes with the
// next one, so every line reaches the store once and in order.
class logBook {
 public:
  using Relogio = std::function<std::chrono::steady_clock::time_point()>;

  explicit logBook(std::string id, std::string nome = {}, Relogio relogio = {});
  // Writes what is still waiting.
  ~logBook();
  logBook(const logBook&) = delete;
  logBook& operator=(const logBook&) = delete;

  // Appends the text stamped with the current local hour; when the log has a
  // store, the line goes there too (a failed write is tried again later).
  void add(const std::string& texto);
  // Replaces the status, and writes the lines still waiting.
  void setStatus(std::string status);
  [[nodiscard]] View view() const;

  [[nodiscard]] std::string id() const;  // fixed at creation
  void setNome(std::string nome);
  // From now on every line also goes to this store; the lines already there
  // are written at once.
  void attach(std::shared_ptr<store::DB> db);
  // Writes the lines still waiting now.
  void flush();

 private:
  [[nodiscard]] bool vencido() const;  // with mu_ held
  void gravarPendentes();
  void descarregar(const std::stop_token& parar);

  const Relogio relogio_;
  mutable std::mutex mu_;
  std::condition_variable_any pendentes_;
  const std::string id_;
  std::string nome_;
  std::string status_;
  std::vector<Linha> linhas_;
  std::shared_ptr<store::DB> db_;
  std::size_t gravadas_ = 0;  // lines already in the store
  std::optional<std::chrono::steady_clock::time_point> ultimaGravacao_;
  std::mutex gravacao_;  // one write at a time, so lines reach the store once and in order
  // Declared last: it stops and is joined before anything above goes away.
  std::jthread descarregador_;
};

}  // namespace velmarin::job
