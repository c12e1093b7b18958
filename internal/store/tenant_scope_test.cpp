// Tenant scoping on the real server: which rows the scoped statements see and
// touch, how inserts are stamped, and what is never scoped.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/mutex.h"
#include "internal/store/catalog_testutil.h"
#include "internal/store/model.h"
#include "internal/store/pgsql.h"
#include "internal/store/space.h"
#include "internal/store/store_testutil.h"
#include "internal/store/tenant_scope.h"
#include "tests/pg/pgtest.h"

namespace store {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

const base::Context kBackground = base::Context::background();
// Put between quotes in SQL text, this would read 'x' OR 'a'='a' and match all rows. As a bound
// value it equals just the tenant_id of k5.
const std::string kSneaky = "x' OR 'a'='a";

base::Context tenant(std::string t) { return kBackground.withValue<ctxKeyTenant>(std::move(t)); }

template <class T>
std::vector<std::string> ids(const std::vector<T>& rows) {
  std::vector<std::string> out;
  for (const T& r : rows) out.push_back(r.ID);
  return out;
}

class TenantScopeTest : public pgtest::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // Opening also installs the tenant hooks, so the tests exercise the registration that
    // OpenPostgres makes.
    pg_ = OpenPostgres(dsn());
    ASSERT_TRUE(pg_.Enabled());
    // Borrowed from pg_, which has to stay alive as long as db_ is used.
    db_ = pg_.database().get();
    // Set after the opening, so sent_ does not hold the statements that created the schema.
    db_->setStatementObserver([this](std::string_view sql) {
      base::MutexLock lock(mu_);
      sent_.emplace_back(sql);
    });
  }
  void TearDown() override {
    // db_ is still null when SetUp stopped early. The pool is closed first so that its connections
    // do not outlive the base fixture's teardown.
    if (db_) db_->pool()->close();
    DatabaseTest::TearDown();
  }
  std::vector<std::string> sent() {
    base::MutexLock lock(mu_);
    return sent_;
  }
  void clearSent() {
    base::MutexLock lock(mu_);
    sent_.clear();
  }

  Postgres pg_;
  orm::DB* db_ = nullptr;
  base::Mutex mu_;
  std::vector<std::string> sent_ GUARDED_BY(mu_);
};

TEST_F(TenantScopeTest, ScopedQueriesSeeOnlyTheContextsTenant) {
  run("INSERT INTO velmorax_kb (id, tenant_id, name, deleted_at) VALUES"
      " ('k1', 't1', 'a', NULL), ('k2', 't1', 'a', now()), ('k3', 't2', 'a', NULL),"
      " ('k4', '', 'a', NULL), ('k5', $1, 'a', NULL)",
      {kSneaky});
  // k2 is missing because it is soft-deleted. Scoping and the filter for live rows are thus
  // checked together: tenant t1 owns k1 and k2 but sees k1.
  const std::vector<std::string> everyLive = {"k1", "k3", "k4", "k5"};
  struct Case {
    const char* name;
    base::Context ctx;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"tenant t1", tenant("t1"), {"k1"}},
      {"tenant as a string literal", kBackground.withValue<ctxKeyTenant>("t1"), {"k1"}},
      {"tenant and system marker", tenant("t1").withValue<ctxKeySystem>(true), everyLive},
      {"system marker false", tenant("t1").withValue<ctxKeySystem>(false), {"k1"}},
      {"system marker as text", tenant("t1").withValue<ctxKeySystem>(std::string("true")), {"k1"}},
      {"numeric tenant", kBackground.withValue<ctxKeyTenant>(7), everyLive},
      {"string_view tenant", kBackground.withValue<ctxKeyTenant>(std::string_view("t1")), everyLive},
      {"empty tenant", tenant(""), everyLive},
      {"nearer entry of another type hides the tenant", tenant("t1").withValue<ctxKeyTenant>(1), everyLive},
      {"no entries", kBackground, everyLive},
      {"tenant holding quotes and SQL", tenant(kSneaky), {"k5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = db_->find<KB>(c.ctx);
    ASSERT_TRUE(found.has_value()) << found.error().message();
    EXPECT_THAT(ids(*found), UnorderedElementsAreArray(c.want));
    // The count must agree with the rows found, which shows that both kinds of read pass through
    // the hook.
    auto n = db_->count<KB>(c.ctx);
    ASSERT_TRUE(n.has_value()) << n.error().message();
    EXPECT_EQ(*n, static_cast<std::int64_t>(c.want.size()));
  }

  // The condition qualifies by the alias and joins the caller's own.
  clearSent();
  orm::Query q;
  q.alias = "k";
  // This condition and the one from the hook both call their parameter $1. They have to be
  // renumbered when joined, or "a" and "t1" would share one placeholder.
  q.where.push_back(orm::cond("\"k\".\"name\" = $1", {"a"}));
  auto aliased = db_->find<KB>(tenant("t1"), q);
  ASSERT_TRUE(aliased.has_value()) << aliased.error().message();
  EXPECT_THAT(ids(*aliased), ElementsAre("k1"));
  // The tenant is bound, never spliced into the text.
  auto first = db_->first<KB>(tenant(kSneaky));
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ((*first)->ID, "k5");
  // Covers the aliased find and the first() call made since clearSent. The pattern stops at "$"
  // because the parameter's number depends on the other conditions.
  for (const std::string& sql : sent()) {
    EXPECT_THAT(sql, Not(HasSubstr("OR 'a'")));
    EXPECT_THAT(sql, HasSubstr(".\"tenant_id\" = $"));
  }
}

TEST_F(TenantScopeTest, InsertsAreStampedWithTheContextsTenant) {
  struct Case {
    const char* name;
    base::Context ctx;
    const char* want;
  };
  const Case cases[] = {
      {"tenant t1", tenant("t1"), "t1"},
      {"tenant and system marker", tenant("t1").withValue<ctxKeySystem>(true), "t2"},
      {"no entries", kBackground, "t2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Doc d;
    // Starting from t2 tells the outcomes apart: a stamped row ends as t1, an untouched one stays
    // t2.
    d.TenantID = "t2";
    d.Name = c.name;
    ASSERT_TRUE(db_->create(c.ctx, d).has_value());
    // The stamp is written to the caller's object as well as to the stored row, so both are
    // compared.
    EXPECT_EQ(d.TenantID, c.want);
    EXPECT_EQ(scalar("SELECT tenant_id FROM velmorax_doc WHERE id = $1", {d.ID}), c.want);
  }

  // Every row of a multi-row insert.
  std::vector<Doc> docs(3);
  // Another tenant, no tenant and a third one: the stamp replaces whatever the row held, so all
  // three rows must count for t1.
  docs[0].TenantID = "t2";
  docs[1].TenantID = "";
  docs[2].TenantID = "t3";
  ASSERT_TRUE(db_->create(tenant("t1"), docs).has_value());
  EXPECT_EQ(scalar("SELECT count(*) FROM velmorax_doc WHERE tenant_id = 't1' AND id = ANY($1::text[])",
                   {"{" + docs[0].ID + "," + docs[1].ID + "," + docs[2].ID + "}"}),
            "3");
}

TEST_F(TenantScopeTest, UpdatesAndDeletesTouchOnlyTheTenantsRows) {
  run("INSERT INTO velmorax_task (id, tenant_id, task_id, status) VALUES"
      " ('a', 't1', 'ta', 'new'), ('b', 't2', 'tb', 'new'), ('c', 't1', 'tc', 'new')");
  orm::Query everyTask;
  // The "OR true" tests the grouping. Since AND binds tighter than OR, joining the conditions
  // without parentheses would match all three tasks; the expected count of 2 holds only if the
  // caller's condition is kept as a unit.
  everyTask.where.push_back(orm::cond("\"status\" = $1 OR true", {"new"}));

  auto updated = db_->update<Task>(tenant("t1"), {orm::set("status", "done")}, everyTask);
  ASSERT_TRUE(updated.has_value()) << updated.error().message();
  EXPECT_EQ(*updated, 2);
  EXPECT_THAT(testutil::lines(dsn(), "SELECT id, status FROM velmorax_task ORDER BY id"),
              ElementsAre("a done", "b new", "c done"));

  auto removed = db_->remove<Task>(tenant("t1"), everyTask);
  ASSERT_TRUE(removed.has_value()) << removed.error().message();
  // Rows a and c now have status "done", so they match through "OR true" alone. The removal is a
  // soft delete: the rows stay, and "f" below means that deleted_at is set.
  EXPECT_EQ(*removed, 2);
  EXPECT_THAT(testutil::lines(dsn(), "SELECT id, deleted_at IS NULL FROM velmorax_task ORDER BY id"),
              ElementsAre("a f", "b t", "c f"));
}

TEST_F(TenantScopeTest, UnscopedTypesRawSQLAndRowByRowReadsAreNeverChanged) {
  run("INSERT INTO velmorax_space (id, tenant_id, name) VALUES ('s1', 't1', 'a'), ('s2', 't2', 'b')");
  run("INSERT INTO velmorax_kb (id, tenant_id, deleted_at) VALUES"
      " ('k1', 't1', NULL), ('k2', 't2', NULL), ('k3', 't2', now())");
  const base::Context t1 = tenant("t1");

  auto spaces = db_->find<Space>(t1);
  ASSERT_TRUE(spaces.has_value());
  // Space has a tenant_id column but not the marker, and the marker decides. The insert below
  // keeps t2 for the same reason.
  EXPECT_THAT(ids(*spaces), UnorderedElementsAre("s1", "s2"));
  Space s;
  s.TenantID = "t2";
  ASSERT_TRUE(db_->create(t1, s).has_value());
  EXPECT_EQ(scalar("SELECT tenant_id FROM velmorax_space WHERE id = $1", {s.ID}), "t2");

  clearSent();
  const std::string raw = "SELECT id FROM velmorax_kb ORDER BY id";
  auto r = db_->exec(t1, raw);
  ASSERT_TRUE(r.has_value());
  // All three rows, k3 included: raw SQL gets neither the tenant condition nor the filter for
  // soft-deleted rows.
  EXPECT_EQ(r->rows.size(), 3u);
  EXPECT_THAT(sent(), ElementsAre(raw));

  auto rows = db_->rows<KB>(t1);
  ASSERT_TRUE(rows.has_value());
  std::vector<std::string> seen;
  while (rows->next()) {
    KB kb;
    ASSERT_TRUE(rows->scan(kb).has_value());
    seen.push_back(kb.ID);
  }
  // Row-by-row reads still skip the soft-deleted k3, but k2 of tenant t2 comes through.
  EXPECT_THAT(seen, UnorderedElementsAre("k1", "k2"));
  // Looks for the comparison, not the bare name, because the column list may mention tenant_id
  // too.
  EXPECT_THAT(sent().back(), Not(HasSubstr("tenant_id\" =")));
}

TEST_F(TenantScopeTest, OpeningInstallsEachHookOnceBeforeTheMappersStep) {
  // SetUp has already registered the hooks by opening the database, so a repeated call that added
  // them again would show up as duplicate names in the exact lists below.
  registerTenantScope(*db_);  // a second registration changes nothing
  orm::Callbacks& cb = db_->callbacks();
  // Stamping comes after orm:before_create, so a tenant set by a row's own BeforeCreate is still
  // replaced, and before orm:create, which sends the insert.
  EXPECT_THAT(cb.create().names(), ElementsAre("orm:before_create", "tenant:create", "orm:create"));
  EXPECT_THAT(cb.query().names(), ElementsAre("tenant:query", "orm:query"));
  EXPECT_THAT(cb.update().names(), ElementsAre("tenant:update", "orm:update"));
  EXPECT_THAT(cb.del().names(), ElementsAre("tenant:delete", "orm:delete"));
}

}  // namespace
}  // namespace store
