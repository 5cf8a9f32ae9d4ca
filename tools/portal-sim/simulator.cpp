#include "portal-sim/simulator.h"

#include <httplib.h>

#include <mutex>
#include <thread>

namespace velmarin::portalsim {

struct Simulator::Impl {
  Options opts;
  httplib::Server server;
  std::thread thread;
  int port = 0;
  mutable std::mutex mu;
  std::vector<Recebido> recebidos;
};

Simulator::Simulator(Options opts) : impl_(std::make_unique<Impl>()) { impl_->opts = std::move(opts); }

Simulator::~Simulator() { stop(); }

base::Result<> Simulator::start() {
  int port = impl_->opts.port == 0
                 ? impl_->server.bind_to_any_port(impl_->opts.host)
                 : (impl_->server.bind_to_port(impl_->opts.host, impl_->opts.port) ? impl_->opts.port : -1);
  if (port <= 0) return base::fail("portal-sim: não foi possível escutar em " + impl_->opts.host);
  impl_->port = port;
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  return {};
}

void Simulator::stop() {
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int Simulator::port() const { return impl_->port; }
std::string Simulator::baseURL() const { return "http://" + impl_->opts.host + ":" + std::to_string(impl_->port); }
std::string Simulator::portalURL() const { return baseURL() + "/api/v1/integrations/backup"; }

}  // namespace velmarin::portalsim
