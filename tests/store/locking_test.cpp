// Several handles on one file: another process holding a lock, and several
// threads sharing one handle.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "raw_db.h"
#include "store/db.h"
#include "testkit/testkit.h"

namespace velmarin::store {
namespace {

using testing::RawDB;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Another process that, once told to, takes a lock on the file with `begin`,
// writes the backup message, keeps the transaction open for `hold`, then commits.
// The process is forked before this one opens the file, so it inherits no
// SQLite state.
class LockHolder {
 public:
  LockHolder(const fs::path& path, const char* begin, std::chrono::milliseconds hold) {
    if (pipe(toChild_) != 0 || pipe(toParent_) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) _exit(runChild(path, begin, hold));
    close(toChild_[0]);
    close(toParent_[1]);
  }

  ~LockHolder() {
    close(toChild_[1]);
    close(toParent_[0]);
    int status = 0;
    waitpid(pid_, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "lock holder status " << status;
  }

  // Returns once the other process holds its lock.
  void take() {
    char go = 'g';
    ASSERT_EQ(write(toChild_[1], &go, 1), 1);
    char held = 0;
    ASSERT_EQ(read(toParent_[0], &held, 1), 1);
    ASSERT_EQ(held, 'h');
  }

 private:
  int runChild(const fs::path& path, const char* begin, std::chrono::milliseconds hold) {
    close(toChild_[1]);
    close(toParent_[0]);
    char go = 0;
    if (read(toChild_[0], &go, 1) != 1) return 2;
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return 3;
    sqlite3_busy_timeout(db, 5000);
    if (sqlite3_exec(db, begin, nullptr, nullptr, nullptr) != SQLITE_OK) return 4;
    if (sqlite3_exec(db, "UPDATE backup_state SET message = 'outro processo'", nullptr, nullptr, nullptr) !=
        SQLITE_OK) {
      return 5;
    }
    char held = 'h';
    if (write(toParent_[1], &held, 1) != 1) return 6;
    std::this_thread::sleep_for(hold);
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return 7;
    sqlite3_close(db);
    return 0;
  }

  pid_t pid_ = -1;
  int toChild_[2] = {-1, -1};
  int toParent_[2] = {-1, -1};
};

class LockingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = Open(path_);
    ASSERT_TRUE(db) << db.error().text();
  }

  testkit::TempDir dir_;
  fs::path path_ = dir_ / "velmarin_backup.db";
};

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

TEST_F(LockingTest, WriteWaitsForAShortLockOfAnotherProcess) {
  LockHolder other(path_, "BEGIN IMMEDIATE", 2s);
  auto db = Open(path_);
  ASSERT_TRUE(db) << db.error().text();
  other.take();

  const auto start = Clock::now();
  auto written = db->SetBackupState("error", "este processo");
  const double waited = secondsSince(start);
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_GE(waited, 1.5);
  EXPECT_LT(waited, 5.0);
  EXPECT_EQ(db->backupState().value(), (std::pair<std::string, std::string>("error", "este processo")));
}

TEST_F(LockingTest, WriteGivesUpAfterFiveSeconds) {
  LockHolder other(path_, "BEGIN IMMEDIATE", 7s);
  auto db = Open(path_);
  ASSERT_TRUE(db) << db.error().text();
  other.take();

  const auto start = Clock::now();
  auto written = db->SetBackupState("error", "este processo");
  const double waited = secondsSince(start);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text(), "database is locked");
  const SqliteError* code = base::as<SqliteError>(written.error());
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(code->code, SQLITE_BUSY);
  EXPECT_GE(waited, 4.5);
  EXPECT_LT(waited, 6.5);
}

TEST_F(LockingTest, StatusWhileAnotherProcessHoldsTheFile) {
  LockHolder other(path_, "BEGIN EXCLUSIVE", 7s);
  auto db = Open(path_);
  ASSERT_TRUE(db) << db.error().text();
  other.take();

  Status s = db->Status();
  EXPECT_EQ(s.Status, "erro");
  EXPECT_EQ(s.SchemaVersion, 0);
  EXPECT_EQ(s.Backup, "");
  EXPECT_EQ(s.Error, "database is locked");
}

// The service and the desktop process may open a new file at the same moment;
// both must come up, and the schema must be built once.
TEST(OpenTogetherTest, NewFileOpenedByTwoProcessesAtOnce) {
  for (int round = 0; round < 5; ++round) {
    testkit::TempDir dir;
    const fs::path path = dir / "velmarin_backup.db";
    int start[2];
    ASSERT_EQ(pipe(start), 0);
    pid_t children[2];
    for (pid_t& child : children) {
      child = fork();
      if (child == 0) {
        close(start[1]);
        char go;
        (void)read(start[0], &go, 1);  // returns when the parent closes its end
        auto db = Open(path);
        if (!db) fprintf(stderr, "%s\n", db.error().text().c_str());
        _exit(db ? 0 : 1);
      }
    }
    close(start[0]);
    close(start[1]);
    for (pid_t child : children) {
      int status = 0;
      waitpid(child, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
    }
    RawDB raw(path);
    EXPECT_EQ(raw.column("SELECT version FROM schema_info ORDER BY version"),
              (std::vector<std::string>{"2", "3", "4", "5", "6", "7", "8", "9"}));
    EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM backup_state"), 1);
  }
}

// Threads sharing one handle, and a second handle of the same process, all
// writing at once: every transaction completes and nothing is lost.
TEST_F(LockingTest, ThreadsShareOneHandle) {
  auto shared = Open(path_);
  auto second = Open(path_);
  ASSERT_TRUE(shared && second);
  constexpr int kThreads = 4;
  constexpr int kRounds = 5;
  std::vector<std::string> failures[kThreads + 1];
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRounds; ++i) {
          ConfigLocal rotina{.Chave = "k" + std::to_string(t), .Tipo = "zip_arquivos", .Nome = "Rotina"};
          if (auto r = shared->SaveConfig({rotina}); !r) failures[t].push_back(r.error().text());
          if (auto r = shared->LogExecucao("e", "10:00:00", "linha"); !r) failures[t].push_back(r.error().text());
        }
      });
    }
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        if (auto r = second->LogExecucao("e", "10:00:00", "outra"); !r) failures[kThreads].push_back(r.error().text());
      }
    });
  }
  for (const auto& f : failures) EXPECT_TRUE(f.empty()) << f.front();
  RawDB raw(path_);
  EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM execucao_log"), (kThreads + 1) * kRounds);
  EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM rotina_local"), 1);
}

}  // namespace
}  // namespace velmarin::store
