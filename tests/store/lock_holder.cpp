// The other process of the store's locking tests.
//
//   store_lock_holder hold <database> <begin statement> <milliseconds>
//     opens the file with a raw connection, takes a lock with the statement, writes the
//     backup message, prints "held", keeps the transaction open that long, then commits.
//   store_lock_holder open <database>
//     opens the file as the program does (schema included).
// Exits 0 on success, another status naming the failed step otherwise. The tests hand it
// paths in their temporary folder, which are ASCII.

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/path.h"
#include "store/db.h"

namespace {

int hold(const char* path, const char* begin, long milliseconds) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path, &db) != SQLITE_OK) return 3;
  sqlite3_busy_timeout(db, 5000);
  if (sqlite3_exec(db, begin, nullptr, nullptr, nullptr) != SQLITE_OK) return 4;
  if (sqlite3_exec(db, "UPDATE backup_state SET message = 'outro processo'", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return 5;
  }
  std::printf("held\n");
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return 7;
  sqlite3_close(db);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "hold" && argc == 5) return hold(argv[2], argv[3], std::strtol(argv[4], nullptr, 10));
  if (mode == "open" && argc == 3) {
    auto db = velmarin::store::Open(velmarin::platform::fromUtf8(argv[2]));
    if (!db) std::fprintf(stderr, "%s\n", db.error().text().c_str());
    return db ? 0 : 1;
  }
  std::fprintf(stderr, "usage: store_lock_holder hold <db> <begin> <ms> | open <db>\n");
  return 2;
}
