#pragma once

// A store opened on a fresh file in a private folder, with a plain connection
// beside it for setting rows up and checking what the store wrote.

#include <gtest/gtest.h>

#include "raw_db.h"
#include "store/db.h"
#include "testkit/testkit.h"

namespace velmarin::store::testing {

class StoreTest : public ::testing::Test {
 protected:
  testkit::TempDir dir_;
  std::filesystem::path path_ = dir_ / "velmarin_backup.db";
  DB db_ = openStore();
  RawDB raw_{path_};

 private:
  DB openStore() {
    auto db = Open(path_);
    EXPECT_TRUE(db) << db.error().text();
    return db ? std::move(*db) : DB();
  }
};

}  // namespace velmarin::store::testing
