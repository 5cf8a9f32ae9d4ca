// A second process for the cancellation tests: opens the store file given as
// the first argument and raises the cancellation flag of the run given as the
// second, as the panel does from the desktop process.

#include <cstdio>

#include "store/db.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "uso: %s <banco> <execucao>\n", argv[0]);
    return 2;
  }
  auto db = velmarin::store::Open(argv[1]);
  if (!db) {
    std::fprintf(stderr, "%s\n", db.error().text().c_str());
    return 1;
  }
  auto pedido = db->PedirCancelamento(argv[2]);
  if (!pedido) {
    std::fprintf(stderr, "%s\n", pedido.error().text().c_str());
    return 1;
  }
  return 0;
}
