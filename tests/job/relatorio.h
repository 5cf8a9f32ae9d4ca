#pragma once

// The lines a job step reports, collected as the step's Reporter; safe to read while the
// step still runs on another thread.

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "job/request.h"

namespace velmarin::job {

class Relatorio {
 public:
  Reporter reporter() {
    return [this](const std::string& linha) {
      std::lock_guard lock(mu_);
      linhas_.push_back(linha);
    };
  }
  [[nodiscard]] std::vector<std::string> linhas() const {
    std::lock_guard lock(mu_);
    return linhas_;
  }
  [[nodiscard]] bool tem(const std::string& linha) const {
    std::lock_guard lock(mu_);
    return std::ranges::find(linhas_, linha) != linhas_.end();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> linhas_;
};

}  // namespace velmarin::job
