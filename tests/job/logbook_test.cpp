// The live log's writes to the store: in batches, at most one per period on
// an injected clock, at a status change and at the end, and no line lost or
// repeated when the store refuses a batch.

#include "job/logbook.h"

#include <sqlite3.h>

#include <atomic>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/path.h"
#include "store/db.h"
#include "testkit/testkit.h"

namespace velmarin::job {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class LogBookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto aberto = store::Open(dir / "velmarin_backup.db");
    ASSERT_TRUE(aberto) << aberto.error().text();
    db = std::make_shared<store::DB>(std::move(*aberto));
    ASSERT_TRUE(db->IniciarExecucao({.ID = "r1", .Chave = "A", .Nome = "Docs", .Origem = "manual"}));
  }

  // The texts of the run's lines in the store.
  std::vector<std::string> gravadas() {
    std::vector<std::string> out;
    auto r = db->Execucao("r1");
    EXPECT_TRUE(r) << r.error().text();
    if (r) {
      for (const auto& l : r->second) out.push_back(l.Texto);
    }
    return out;
  }

  void avancar(std::chrono::milliseconds d) { agora = agora.load() + d; }

  testkit::TempDir dir;
  std::shared_ptr<store::DB> db;
  std::atomic<std::chrono::steady_clock::time_point> agora{std::chrono::steady_clock::time_point{} + 1h};
  logBook::Relogio relogio = [this] { return agora.load(); };
};

TEST_F(LogBookTest, LinesReachTheStoreInBatchesAtMostOncePerPeriod) {
  logBook book("r1", "Docs", relogio);
  book.add("antes do registro");  // no store yet: memory only
  book.attach(db);                // what waited is written at once
  EXPECT_THAT(gravadas(), ElementsAre("antes do registro"));

  avancar(250ms);
  book.add("um");  // the period is up: at once
  EXPECT_THAT(gravadas(), ElementsAre("antes do registro", "um"));

  avancar(100ms);
  book.add("dois");
  book.add("três");
  // The clock stands still, so neither the caller nor the log's thread may
  // write before the period is up.
  EXPECT_THAT(gravadas(), ElementsAre("antes do registro", "um"));

  avancar(150ms);
  book.add("quatro");  // 250 ms after the last write: the waiting lines go with it
  EXPECT_TRUE(testkit::waitFor([&] { return gravadas().size() == 5; }, 10s));
  EXPECT_THAT(gravadas(), ElementsAre("antes do registro", "um", "dois", "três", "quatro"));

  avancar(10ms);
  book.add("cinco");
  book.setStatus("ok");  // a status change writes at once
  EXPECT_THAT(gravadas(), ElementsAre("antes do registro", "um", "dois", "três", "quatro", "cinco"));
  EXPECT_EQ(book.view().Linhas.size(), 6u);
}

TEST_F(LogBookTest, AWaitingLineIsWrittenOnceThePeriodIsUpWithoutAnotherLine) {
  logBook book("r1", "Docs", relogio);
  book.attach(db);
  book.add("um");
  avancar(10ms);
  book.add("último da etapa");
  EXPECT_THAT(gravadas(), ElementsAre("um"));
  avancar(300ms);
  EXPECT_TRUE(testkit::waitFor([&] { return gravadas().size() == 2; }, 10s));
  EXPECT_THAT(gravadas(), ElementsAre("um", "último da etapa"));
}

TEST_F(LogBookTest, WhatIsWaitingIsWrittenWhenTheLogGoesAway) {
  {
    logBook book("r1", "Docs", relogio);
    book.attach(db);
    book.add("um");
    book.add("dois");
  }
  EXPECT_THAT(gravadas(), ElementsAre("um", "dois"));
}

TEST_F(LogBookTest, ABatchTheStoreRefusesGoesWithTheNextOneInOrder) {
  // Another connection to the same store, as another process would hold one.
  sqlite3* outra = nullptr;
  ASSERT_EQ(sqlite3_open(platform::toUtf8(dir / "velmarin_backup.db").c_str(), &outra), SQLITE_OK);
  const auto sql = [&](const char* comando) {
    ASSERT_EQ(sqlite3_exec(outra, comando, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(outra);
  };
  sql("CREATE TRIGGER recusa BEFORE INSERT ON execucao_log BEGIN SELECT RAISE(ABORT, 'ocupado'); END");
  logBook book("r1", "Docs", relogio);
  book.attach(db);
  book.add("um");
  avancar(300ms);
  book.add("dois");
  EXPECT_THAT(gravadas(), IsEmpty());

  sql("DROP TRIGGER recusa");
  book.add("três");
  book.flush();
  EXPECT_THAT(gravadas(), ElementsAre("um", "dois", "três"));
  book.flush();
  EXPECT_THAT(gravadas(), ElementsAre("um", "dois", "três"));
  sqlite3_close(outra);
}

}  // namespace
}  // namespace velmarin::job
