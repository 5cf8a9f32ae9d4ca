#pragma once

// Measuring a peer-against-peer run: each side runs as a child process whose
// wall time, CPU time (user + system) and peak resident memory are taken here.
// The peak is the child's own high-water mark (VmHWM), sampled from /proc while
// it runs, so the measuring process's memory never counts.

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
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

// The command line every bench takes: [--dir <scratch folder>] [--pares N] [--keep].
struct opcoes {
  std::filesystem::path base = std::filesystem::temp_directory_path();
  int pares = 3;
  bool manter = false;
};

inline opcoes lerOpcoes(const std::vector<std::string_view>& args) {
  opcoes o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--dir" && i + 1 < args.size()) o.base = args[++i];
    if (args[i] == "--pares" && i + 1 < args.size()) o.pares = std::max(1, std::atoi(std::string(args[++i]).c_str()));
    if (args[i] == "--keep") o.manter = true;
  }
  return o;
}

// Reads every file under `pasta` once, so that neither side pays for a cold cache.
inline void aquecer(const std::filesystem::path& pasta) {
  std::system(("cat $(find '" + pasta.string() + "' -type f) > /dev/null").c_str());
}

inline double mediana(std::vector<double> v) {
  std::ranges::sort(v);
  return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace velmarin::bench
