// portal-sim: the portal and object-storage simulator as a program, for the demo
// and for tests that run the agent's binary in another process.
//
//   portal-sim --listen 127.0.0.1:PORT --seed seed.json --storage DIR
//
// Prints the portal's base URL on standard output once it listens, then serves
// until SIGINT or SIGTERM.

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "portal-sim/simulator.h"

namespace {

constexpr const char* kUso = "uso: portal-sim --storage PASTA [--listen 127.0.0.1:PORTA] [--seed semente.json]\n";

struct Argumentos {
  std::string host = "127.0.0.1";
  int port = 0;
  std::filesystem::path seed, storage;
};

bool lerArgumentos(int argc, char** argv, Argumentos& a) {
  for (int i = 1; i < argc; ++i) {
    const std::string nome = argv[i];
    if (i + 1 >= argc) return false;
    const std::string valor = argv[++i];
    if (nome == "--listen") {
      const auto dois = valor.rfind(':');
      if (dois == std::string::npos) return false;
      a.host = valor.substr(0, dois);
      try {
        a.port = std::stoi(valor.substr(dois + 1));
      } catch (const std::exception&) {
        return false;
      }
      if (a.port < 0 || a.port > 65535) return false;
    } else if (nome == "--seed") {
      a.seed = valor;
    } else if (nome == "--storage") {
      a.storage = valor;
    } else {
      return false;
    }
  }
  return !a.storage.empty();
}

}  // namespace

int main(int argc, char** argv) {
  Argumentos args;
  if (!lerArgumentos(argc, argv, args)) {
    std::cerr << kUso;
    return 2;
  }

  // The signals are taken by sigwait below; block them before any server thread exists.
  sigset_t sinais;
  sigemptyset(&sinais);
  sigaddset(&sinais, SIGINT);
  sigaddset(&sinais, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sinais, nullptr);

  velmarin::portalsim::Simulator sim({.storageDir = args.storage, .host = args.host, .port = args.port});
  if (!args.seed.empty()) {
    std::ifstream in(args.seed);
    const auto seed = nlohmann::json::parse(in, nullptr, false);
    if (!in || seed.is_discarded()) {
      std::cerr << "portal-sim: semente ilegível: " << args.seed.string() << "\n";
      return 1;
    }
    if (auto ok = sim.carregarSemente(seed); !ok) {
      std::cerr << "portal-sim: semente: " << ok.error().text() << "\n";
      return 1;
    }
  }
  if (auto ok = sim.start(); !ok) {
    std::cerr << ok.error().text() << "\n";
    return 1;
  }
  std::cout << sim.portalURL() << std::endl;

  int sinal = 0;
  sigwait(&sinais, &sinal);
  sim.stop();
  return 0;
}
