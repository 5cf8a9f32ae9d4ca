// Several handles on one file: another process holding a lock, and several
// threads sharing one handle.

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/executable.h"
#include "platform/path.h"
#include "platform/process.h"

#include "raw_db.h"
#include "store/db.h"
#include "testkit/testkit.h"

namespace velmarin::store {
namespace {

using testing::RawDB;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The helper program beside this test program.
std::string helper() {
  auto self = platform::ExecutablePath();
  if (!self) throw std::runtime_error(self.error().text());
  return platform::toUtf8(platform::fromUtf8(*self).parent_path() / STORE_LOCK_HOLDER_NAME);
}

platform::Process startHelper(std::vector<std::string> args) {
  auto p = platform::Process::Start({.program = helper(), .args = std::move(args)});
  if (!p) throw std::runtime_error(p.error().text());
  return std::move(*p);
}

// Another process that takes a lock on the file with `begin`, writes the backup message,
// keeps the transaction open for `hold`, then commits. The constructor returns once the
// lock is held.
class LockHolder {
 public:
  LockHolder(const fs::path& path, const char* begin, std::chrono::milliseconds hold)
      : process_(startHelper({"hold", platform::toUtf8(path), begin, std::to_string(hold.count())})) {
    auto line = process_.readLine();
    if (!line || !*line || **line != "held") ADD_FAILURE() << "the lock holder did not take its lock";
  }

  ~LockHolder() {
    auto status = process_.wait();
    EXPECT_TRUE(status && *status == 0) << "lock holder status " << (status ? *status : -1);
  }

 private:
  platform::Process process_;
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
  auto db = Open(path_);
  ASSERT_TRUE(db) << db.error().text();
  LockHolder other(path_, "BEGIN IMMEDIATE", 2s);

  const auto start = Clock::now();
  auto written = db->SetBackupState("error", "este processo");
  const double waited = secondsSince(start);
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_GE(waited, 1.5);
  EXPECT_LT(waited, 5.0);
  EXPECT_EQ(db->backupState().value(), (std::pair<std::string, std::string>("error", "este processo")));
}

TEST_F(LockingTest, WriteGivesUpAfterFiveSeconds) {
  auto db = Open(path_);
  ASSERT_TRUE(db) << db.error().text();
  LockHolder other(path_, "BEGIN IMMEDIATE", 7s);

  const auto start = Clock::now();
  auto written = db->SetBackupState("error", "este processo");
  const double waited = secondsSince(start);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text(), "database is locked");
  const SqliteError* code = base::as<SqliteError>(written.error());
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(code->code, SQLITE_BUSY);
  EXPECT_GE(waited, 4.5);
  // The other process lets go 7 s after taking its lock: a write refused before then gave
  // up on its own (the bound leaves room for a loaded machine's slower clock of retries).
  EXPECT_LT(waited, 7.0);
}

TEST_F(LockingTest, StatusWhileAnotherProcessHoldsTheFile) {
  if (testkit::underWine()) {
    GTEST_SKIP() << "Wine lets a reader in one process past the exclusive lock another process holds on the file";
  }
  auto db = Open(path_);
  ASSERT_TRUE(db) << db.error().text();
  LockHolder other(path_, "BEGIN EXCLUSIVE", 7s);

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
    std::vector<platform::Process> openers;
    for (int i = 0; i < 2; ++i) openers.push_back(startHelper({"open", platform::toUtf8(path)}));
    for (auto& opener : openers) {
      auto status = opener.wait();
      EXPECT_TRUE(status && *status == 0) << "round " << round;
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
