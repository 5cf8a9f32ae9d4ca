#include "api/server.h"

#include <charconv>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "agent/agenda.h"
#include "api/addr.h"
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

// JSON text safe to embed in an HTML page: <, > and & appear only inside strings,
// and there they become \u003c, \u003e and \u0026.
std::string escapeHTML(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (char c : json) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// "host:port" with a loopback host; the port, or nothing.
std::optional<int> loopbackPort(std::string_view addr) {
  const std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view host = addr.substr(0, colon);
  const std::string_view digits = addr.substr(colon + 1);
  if (host != "127.0.0.1" && host != "localhost") return std::nullopt;
  int port = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() || port < 0 || port > 65535) {
    return std::nullopt;
  }
  return port;
}

// The status record of the store and of this executable, as the route writes it, and
// whether the store answered everything.
std::string statusBody(store::DB& db, bool& ok) {
  const store::Status st = db.Status();
  ok = st.Status == "conectado";
  nlohmann::ordered_json j = st;
  j["versao"] = std::string(versao::Versao);
  j["build"] = versao::NumeroBuild();
  if (!versao::BuildData.empty()) j["buildData"] = std::string(versao::BuildData);
  if (auto exe = platform::ExecutablePath(); exe && !exe->empty()) j["exe"] = *exe;
  return escapeHTML(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) + "\n";
}

}  // namespace

base::Result<base::http::Listener> Listen() {
  const std::string addr = StatusAddr();
  const std::optional<int> port = loopbackPort(addr);
  if (!port) return base::fail("endereço da API fora do loopback: " + addr);
  return base::http::Listener::Listen(*port);
}

base::http::Router NewMux(store::DB& db) {
  base::http::Router mux;
  mux.handle("GET", "/api/status", [&db](const base::http::Request&, base::http::Response& res) {
    bool ok = false;
    res.body = statusBody(db, ok);
    res.status = ok ? 200 : 503;
    res.contentType = kContentType;
  });
  mux.handle("POST", "/api/revisar", [](const base::http::Request&, base::http::Response& res) {
    agent::PedirRevisao();
    res.contentType = kContentType;
    res.body = kRevisaoOk;
  });
  return mux;
}

base::Result<> Serve(const base::Context& ctx, base::http::Listener listener, store::DB& db) {
  base::http::Server server(NewMux(db), {.headerTimeout = kHeaderTimeout});
  // The serving thread's result, and a context that ends with either it or ctx.
  std::optional<base::Result<>> result;
  std::mutex mu;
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
  serving.join();
  return std::move(*result);
}

}  // namespace velmarin::api
