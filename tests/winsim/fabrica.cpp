// portal-sim-fabrica: hands out portal simulators to test programs that cannot start one
// in their own process (the Windows test programs under Wine). Each simulator is a fresh
// one, on a port of its own, with its storage in a numbered folder under --storage; the
// test program drives it through the simulator's control surface and ends it here.
//
//   portal-sim-fabrica --storage DIR
//     POST   /simuladores          -> {"porta": <port>, "pasta": "<n>"}
//     DELETE /simuladores/<port>   ends that simulator
//
// Prints its own address on standard output once it listens, then serves until SIGINT or
// SIGTERM.

#include <httplib.h>
#include <signal.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "portal-sim/simulator.h"

namespace {

using velmarin::portalsim::Simulator;

class Fabrica {
 public:
  explicit Fabrica(std::filesystem::path raiz) : raiz_(std::move(raiz)) {}

  void novo(httplib::Response& res) {
    std::lock_guard lock(mu_);
    const std::string pasta = std::to_string(++contador_);
    auto sim = std::make_unique<Simulator>(Simulator::Options{.storageDir = raiz_ / pasta});
    if (auto ok = sim->start(); !ok) {
      res.status = 500;
      res.set_content(ok.error().text(), "text/plain; charset=utf-8");
      return;
    }
    const int porta = sim->port();
    simuladores_.emplace(porta, std::move(sim));
    res.status = 201;
    res.set_content(nlohmann::json{{"porta", porta}, {"pasta", pasta}}.dump(), "application/json");
  }

  void fim(int porta, httplib::Response& res) {
    std::unique_ptr<Simulator> sim;
    {
      std::lock_guard lock(mu_);
      auto it = simuladores_.find(porta);
      if (it == simuladores_.end()) {
        res.status = 404;
        return;
      }
      sim = std::move(it->second);
      simuladores_.erase(it);
    }
    sim.reset();  // stops and joins outside the lock
    res.status = 204;
  }

 private:
  std::filesystem::path raiz_;
  std::mutex mu_;
  int contador_ = 0;
  std::map<int, std::unique_ptr<Simulator>> simuladores_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::string(argv[1]) != "--storage") {
    std::cerr << "uso: portal-sim-fabrica --storage PASTA\n";
    return 2;
  }
  // The signals are taken by sigwait below; block them before any server thread exists.
  sigset_t sinais;
  sigemptyset(&sinais);
  sigaddset(&sinais, SIGINT);
  sigaddset(&sinais, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sinais, nullptr);

  Fabrica fabrica(argv[2]);
  httplib::Server http;
  http.Post("/simuladores", [&](const httplib::Request&, httplib::Response& res) { fabrica.novo(res); });
  http.Delete(R"(/simuladores/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    fabrica.fim(std::stoi(req.matches[1].str()), res);
  });
  const int porta = http.bind_to_any_port("127.0.0.1");
  if (porta <= 0) {
    std::cerr << "portal-sim-fabrica: não foi possível escutar em 127.0.0.1\n";
    return 1;
  }
  std::thread servidor([&] { http.listen_after_bind(); });
  std::cout << "http://127.0.0.1:" << porta << std::endl;

  int sinal = 0;
  sigwait(&sinais, &sinal);
  http.stop();
  servidor.join();
  return 0;
}
