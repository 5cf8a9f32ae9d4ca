#pragma once

// The live log of one run: the lines the panel's page polls while the run goes
// on, mirrored into the store once the run's history row exists.

#include <memory>
#include <mutex>
#include <string>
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
class logBook {
 public:
  explicit logBook(std::string id, std::string nome = {});
  logBook(const logBook&) = delete;
  logBook& operator=(const logBook&) = delete;

  // Appends the text stamped with the current local hour and, when the log has
  // a store, writes the same line there (a failed write is ignored).
  void add(const std::string& texto);
  void setStatus(std::string status);
  [[nodiscard]] View view() const;

  [[nodiscard]] std::string id() const;  // fixed at creation
  void setNome(std::string nome);
  // From now on every line also goes to this store.
  void attach(std::shared_ptr<store::DB> db);

 private:
  mutable std::mutex mu_;
  const std::string id_;
  std::string nome_;
  std::string status_;
  std::vector<Linha> linhas_;
  std::shared_ptr<store::DB> db_;
};

}  // namespace velmarin::job
