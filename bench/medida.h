#pragma once

// Measuring a peer-against-peer run: each side runs as a child process whose
// wall time, CPU time (user + system) and peak resident memory are taken here.
// The peak is the child's own high-water mark (VmHWM), sampled from /proc while
// it runs, so the measuring process's memory never counts.

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace velmarin::bench {

struct medida {
  double segundos = 0;
  double cpu = 0;
  double picoMiB = 0;
};

// VmHWM of a running process in MiB, or 0 once it has ended.
inline double picoAtual(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string linha;
  while (std::getline(status, linha)) {
    if (linha.rfind("VmHWM:", 0) == 0) return std::stod(linha.substr(6)) / 1024.0;
  }
  return 0;
}

// Runs argv (looked up in PATH) in `dir`; throws when it cannot start or does
// not exit with 0.
inline medida medir(const std::vector<std::string>& argv, const std::string& dir = ".") {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t acoes;
  posix_spawn_file_actions_init(&acoes);
  posix_spawn_file_actions_addchdir_np(&acoes, dir.c_str());

  medida m;
  const auto inicio = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int erro = posix_spawnp(&pid, args[0], &acoes, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&acoes);
  if (erro != 0) throw std::runtime_error("cannot start " + argv[0]);
  int status = 0;
  rusage uso{};
  for (;;) {
    const pid_t r = wait4(pid, &status, WNOHANG, &uso);
    if (r == pid) break;
    if (r < 0) throw std::runtime_error("wait4 failed");
    m.picoMiB = std::max(m.picoMiB, picoAtual(pid));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto fim = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(argv[0] + " failed");
  const auto tv = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  m.segundos = std::chrono::duration<double>(fim - inicio).count();
  m.cpu = tv(uso.ru_utime) + tv(uso.ru_stime);
  return m;
}

}  // namespace velmarin::bench
