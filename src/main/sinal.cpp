/*
 * Hands panel requests from one thread to another through two flags under one mutex; since esperar
 * rechecks them, an early post is kept.
 */
#include "main/sinal.h"

namespace velmarin::entry {

void SinalAbrir::postar() {
  std::lock_guard lock(mu_);
  pendente_ = true;
  cv_.notify_all();
}

void SinalAbrir::encerrar() {
  std::lock_guard lock(mu_);
  fim_ = true;
  cv_.notify_all();
}

bool SinalAbrir::esperar() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return pendente_ || fim_; });
  if (fim_) return false;
  pendente_ = false;
  return true;
}

}  // namespace velmarin::entry
