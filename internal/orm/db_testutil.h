// The mapper's test fixture: a fresh database on the test server and an
// orm::DB over a pool to it, closed again after each test.
#pragma once

#include <memory>

#include <gtest/gtest.h>

#include "internal/db/pool.h"
#include "internal/orm/db.h"
#include "tests/pg/pgtest.h"

namespace orm::testutil {

class DBTest : public pgtest::DatabaseTest {
 protected:
  void SetUp() override {
    pgtest::DatabaseTest::SetUp();
    auto pool = db::Pool::open(dsn());
    ASSERT_TRUE(pool.has_value()) << pool.error().message();
    db_ = std::make_unique<orm::DB>(*pool);
  }
  void TearDown() override {
    if (db_) db_->pool()->close();
    db_.reset();
    pgtest::DatabaseTest::TearDown();
  }

  std::unique_ptr<orm::DB> db_;
};

}  // namespace orm::testutil
