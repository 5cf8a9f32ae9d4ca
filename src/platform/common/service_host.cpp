/*
 * Keeps the process-wide service flag and a queue that hands service controls to the receiver in
 * the order sent. receive() sleeps until send() or wake() changes the state under the lock.
 */
#include "platform/service_host.h"

#include <atomic>

namespace velmarin::platform {
namespace {

std::atomic<bool> g_hostingService{false};

}  // namespace

bool HostingService() { return g_hostingService.load(); }

void detail::markHostingService() { g_hostingService.store(true); }

void ControlQueue::send(ServiceControl control) {
  {
    std::lock_guard lock(mu_);
    pending_.push_back(control);
  }
  cv_.notify_one();
}

std::optional<ServiceControl> ControlQueue::receive() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return woken_ || !pending_.empty(); });
  // A wake goes ahead of pending controls, which stay queued for the next call; several wakes
  // before one receive count as one.
  if (woken_) {
    woken_ = false;
    return std::nullopt;
  }
  const ServiceControl c = pending_.front();
  pending_.pop_front();
  return c;
}

void ControlQueue::wake() {
  {
    std::lock_guard lock(mu_);
    woken_ = true;
  }
  cv_.notify_one();
}

}  // namespace velmarin::platform
