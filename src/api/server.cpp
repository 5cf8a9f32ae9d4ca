/*
 * Binds a loopback listener, answers two routes and runs the HTTP server on a second thread while
 * the caller's thread waits for the end. The listener comes from Listen and is moved into Serve,
 * which builds its router with NewMux and joins that thread before returning. The request handlers
 * share the store by reference.
 */
#include "api/server.h"

#include <charconv>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "api/addr.h"
#include "http/json.h"
#include "platform/executable.h"
#include "store/db.h"
#include "store/json.h"
#include "versao/versao.h"

namespace velmarin::api {
namespace {

using namespace std::chrono_literals;

constexpr auto kHeaderTimeout = 5s;
constexpr auto kShutdownGrace = 5s;
constexpr std::string_view kRevisaoOk = R"({"ok":true})";

// "host:port" with a loopback host; the port, or nothing.
std::optional<int> loopbackPort(std::string_view addr) {
  const std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view host = addr.substr(0, colon);
  const std::string_view digits = addr.substr(colon + 1);
  if (host != "127.0.0.1" && host != "localhost") return std::nullopt;
  int port = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // from_chars stops at the first non-digit and accepts a minus sign, hence the end and range
  // checks: "localhost:80x" and "localhost:-1" give nothing, while "localhost:0" passes as port 0.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() || port < 0 || port > 65535) {
    return std::nullopt;
  }
  return port;
}

// The status record: the store's, then this executable's members.
nlohmann::ordered_json statusRecord(const store::Status& st) {
  nlohmann::ordered_json j = st;
  j["versao"] = std::string(versao::Versao);
  j["build"] = versao::NumeroBuild();
  if (!versao::BuildData.empty()) j["buildData"] = std::string(versao::BuildData);
  if (auto exe = platform::ExecutablePath(); exe && !exe->empty()) j["exe"] = *exe;
  return j;
}

}  // namespace

base::Result<http::Listener> Listen() {
  const std::string addr = StatusAddr();
  const std::optional<int> port = loopbackPort(addr);
  if (!port) return base::fail("endereço da API fora do loopback: " + addr);
  return http::Listener::Listen(*port);
}

http::Router NewMux(store::DB& db, PedirRevisao revisar) {
  http::Router mux;
  mux.handle("GET", "/api/status", [&db](const http::Request&, http::Response& res) {
    const store::Status st = db.Status();
    // A status other than "conectado" answers 503, yet the body carries the same full record.
    http::WriteJSON(res, st.Status == "conectado" ? 200 : 503, statusRecord(st));
  });
  mux.handle("POST", "/api/revisar", [revisar = std::move(revisar)](const http::Request&, http::Response& res) {
    revisar();
    res.contentType = http::kJSONContentType;
    res.body = kRevisaoOk;
  });
  return mux;
}

base::Result<> Serve(const base::Context& ctx, http::Listener listener, store::DB& db, PedirRevisao revisar) {
  http::Server server(NewMux(db, std::move(revisar)), {.headerTimeout = kHeaderTimeout});
  // The serving thread's result, and a context that ends with either it or ctx.
  std::optional<base::Result<>> result;
  std::mutex mu;
  // A child of ctx: the serving thread can cancel it without ending ctx, so the check after the
  // wait can tell a requested stop from a server that ended by itself.
  const base::Context either = ctx.withCancel();
  std::thread serving([&] {
    base::Result<> r = server.Serve(std::move(listener));
    {
      std::lock_guard lock(mu);
      result = std::move(r);
    }
    either.cancel();
  });
  while (!either.wait_for(24h)) {
  }
  if (ctx.done()) server.Shutdown(kShutdownGrace);
  // Until the join, result may still be empty and the thread still uses these locals by reference;
  // only afterwards may result be dereferenced.
  serving.join();
  return std::move(*result);
}

}  // namespace velmarin::api
