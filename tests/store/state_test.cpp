// The data folder, the shared backup state and the health snapshot.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/folders.h"
#include "raw_db.h"
#include "store/db.h"
#include "store/json.h"
#include "testkit/testkit.h"

namespace velmarin::store {
namespace {

using testing::RawDB;
namespace fs = std::filesystem;

// Gives each test a store on a new file. The order of the members matters: openStore reads path_,
// which is built from dir_, and destruction in reverse lets go of the store before its folder is
// removed.
class StateTest : public ::testing::Test {
 protected:
  testkit::TempDir dir_;
  fs::path path_ = dir_ / "velmarin_backup.db";
  DB db_ = openStore();

  DB openStore() {
    auto db = Open(path_);
    // The streamed text is evaluated only when the check fails, so error() is not asked of a
    // successful result.
    EXPECT_TRUE(db) << db.error().text();
    return db ? std::move(*db) : DB();
  }
};

TEST_F(StateTest, BackupStateWrites) {
  const std::pair<std::string, std::string> cases[] = {
      {"running", "Banco\nIniciando"}, {"error", "token inválido"}, {"idle", ""}};
  for (const auto& [state, message] : cases) {
    ASSERT_TRUE(db_.SetBackupState(state, message)) << state;
    auto read = db_.backupState();
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, std::pair(state, message));
    EXPECT_EQ(db_.BackupState().value(), state);
  }
  RawDB raw(path_);
  // The time differs on each run, so only its closing Z is checked.
  EXPECT_TRUE(raw.text("SELECT updated_at FROM backup_state").ends_with("Z"));
}

TEST_F(StateTest, UnknownBackupStateIsRefusedAndNothingWritten) {
  ASSERT_TRUE(db_.SetBackupState("error", "antes"));
  RawDB raw(path_);
  // Joining the three columns into one text lets a single comparison show that none of them
  // changed, the time included.
  const std::string before = raw.text("SELECT state || '|' || message || '|' || updated_at FROM backup_state");
  // The match is exact: a capital letter, an empty text, an unlisted word and a trailing space are
  // each refused.
  for (const char* state : {"Running", "", "busy", "idle "}) {
    auto r = db_.SetBackupState(state, "depois");
    ASSERT_FALSE(r) << state;
    EXPECT_EQ(r.error().text(), std::string("estado de backup inválido: ") + state);
  }
  EXPECT_EQ(raw.text("SELECT state || '|' || message || '|' || updated_at FROM backup_state"), before);
}

TEST_F(StateTest, StatusOfHealthyStore) {
  ASSERT_TRUE(db_.SetBackupState("running", "Banco\nParte 1 de 2"));
  Status s = db_.Status();
  EXPECT_EQ(s.Status, "conectado");
  EXPECT_EQ(s.Path, path_.string());
  EXPECT_EQ(s.SchemaVersion, 9);
  EXPECT_EQ(s.Backup, "running");
  EXPECT_EQ(s.BackupMessage, "Banco\nParte 1 de 2");
  EXPECT_EQ(s.Error, "");
}

TEST_F(StateTest, StatusOfDamagedStore) {
  {
    // The table goes away under a store that is already open, so it is Status that meets the
    // error, not Open. The block closes this connection first.
    RawDB raw(path_);
    raw.exec("DROP TABLE backup_state");
  }
  Status s = db_.Status();
  EXPECT_EQ(s.Status, "erro");
  EXPECT_EQ(s.Path, path_.string());
  // A failed reading reports 0 here, where the healthy store gives 9.
  EXPECT_EQ(s.SchemaVersion, 0);
  EXPECT_EQ(s.Backup, "");
  EXPECT_EQ(s.Error, "no such table: backup_state");
}

TEST_F(StateTest, ClosedStoreAnswersErrorsNotCrashes) {
  db_.Close();
  db_.Close();  // a second close does nothing
  Status s = db_.Status();
  EXPECT_EQ(s.Status, "erro");
  // The path is still known after Close, so the status can name the file.
  EXPECT_EQ(s.Path, path_.string());
  EXPECT_EQ(s.Error, ErrFechado.text());
  auto state = db_.BackupState();
  ASSERT_FALSE(state);
  EXPECT_TRUE(base::is(state.error(), ErrFechado));

  DB never;
  never.Close();
  EXPECT_EQ(never.Path(), "");
  // A DB that never opened a file gives the same error as one that was closed.
  EXPECT_TRUE(base::is(never.ListExecucoes("", 10).error(), ErrFechado));
}

TEST_F(StateTest, StatusJSONLeavesOutEmptyTexts) {
  // Only backupMessage and error are dropped when empty; the second case keeps an empty backup and
  // a schemaVersion of 0.
  Status ok{.Status = "conectado", .Path = "p", .SchemaVersion = 8, .Backup = "idle"};
  EXPECT_EQ(nlohmann::ordered_json(ok).dump(),
            R"({"status":"conectado","path":"p","schemaVersion":8,"backup":"idle"})");
  Status bad{.Status = "erro", .Path = "p", .BackupMessage = "m", .Error = "database is locked"};
  EXPECT_EQ(nlohmann::ordered_json(bad).dump(),
            R"({"status":"erro","path":"p","schemaVersion":0,"backup":"","backupMessage":"m",)"
            R"("error":"database is locked"})");
}

TEST(DefaultPathTest, TheDatabaseFileInTheDataFolder) {
  testkit::TempDir dir;
  testkit::ScopedEnv env("ProgramData", (dir / "pd").string());
  EXPECT_EQ(DefaultPath().value(), dir / "pd" / "VelmarinBackup" / "velmarin_backup.db");
  testkit::writeFile(dir / "arquivo", "x");
  // A plain file stands where a folder is needed, so the data folder cannot be made. This second
  // change of the variable is undone before the first, which leaves the value from before the
  // test.
  testkit::ScopedEnv unusable("ProgramData", (dir / "arquivo").string());
  auto path = DefaultPath();
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().text(), platform::DataDir().error().text());
}

}  // namespace
}  // namespace velmarin::store
