// A loopback server in a process of its own, for the tests that watch it from outside:
// its memory after abuse, its connections. Serves a status route, a route that takes a
// body, and two routes about itself; prints "porta <port>" once listening, then serves
// until it is killed. Arguments: the header and body time-outs in milliseconds.

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "http/json.h"
#include "http/server.h"

namespace {

// The process's peak resident memory in KiB, as the system counts it.
long peakResidentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velmarin;
  if (argc != 3) {
    std::cerr << "uso: http_test_server <header ms> <body ms>\n";
    return 2;
  }
  http::Server* self = nullptr;
  http::Router r;
  r.handle("GET", "/api/status", [](const http::Request&, http::Response& res) {
    http::WriteJSON(res, 200, nlohmann::json{{"status", "conectado"}});
  });
  r.handle("POST", "/api/revisar", [](const http::Request& req, http::Response& res) {
    http::WriteJSON(res, 200, nlohmann::json{{"bytes", req.body.size()}});
  });
  r.handle("GET", "/memoria",
           [](const http::Request&, http::Response& res) { res.body = std::to_string(peakResidentKiB()); });
  r.handle("GET", "/conexoes",
           [&self](const http::Request&, http::Response& res) { res.body = std::to_string(self->Connections()); });
  http::Server server(std::move(r), {.headerTimeout = std::chrono::milliseconds(std::stol(argv[1])),
                                     .bodyTimeout = std::chrono::milliseconds(std::stol(argv[2]))});
  self = &server;
  auto listener = http::Listener::Listen(0);
  if (!listener) {
    std::cerr << listener.error().text() << "\n";
    return 1;
  }
  std::cout << "porta " << listener->port() << std::endl;
  const base::Result<> served = server.Serve(std::move(*listener));
  if (!served) std::cerr << served.error().text() << "\n";
  return served ? 0 : 1;
}
