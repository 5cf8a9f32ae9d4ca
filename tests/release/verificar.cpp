// Checks a signed release with the updater's own signature check, for the Windows installer
// test (tests/e2e/installer.sh):
//
//   release-verificar <installer> <signature file> <public key file> <version>
//
// Exits 0 when the updater would accept the installer, else 1 with the updater's reason.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "updater/verify.h"

namespace {

bool ler(const char* caminho, std::string& texto) {
  std::ifstream in(caminho, std::ios::binary);
  if (!in) return false;
  std::ostringstream out;
  out << in.rdbuf();
  texto = out.str();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fputs("uso: release-verificar <instalador> <assinatura> <chave pública> <versão>\n", stderr);
    return 2;
  }
  std::string assinatura, chave;
  if (!ler(argv[2], assinatura) || !ler(argv[3], chave)) {
    std::fputs("não leu a assinatura ou a chave\n", stderr);
    return 1;
  }
  if (auto r = velmarin::updater::VerificarArquivo(argv[1], assinatura, chave, argv[4]); !r) {
    std::fprintf(stderr, "%s\n", r.error().text().c_str());
    return 1;
  }
  return 0;
}
