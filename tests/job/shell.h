#pragma once

// Runs a shell command line for the archive tests (unzip, pg_restore) and
// collects its status and merged output.

#include <cstdio>
#include <string>

namespace velmarin::job::testshell {

struct saida {
  int status;
  std::string texto;
};

inline saida executar(const std::string& comando) {
  std::FILE* p = ::popen((comando + " 2>&1").c_str(), "r");
  if (p == nullptr) return {-1, "popen failed"};
  std::string texto;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof(buf), p)) texto.append(buf, n);
  return {::pclose(p), texto};
}

}  // namespace velmarin::job::testshell
