// What every run of mirasol must leave behind, whatever happened to the runs
// before it: the gateway's 27 tables with exactly the columns and indexes of
// a database that one undisturbed opening built, the four bookkeeping rows
// and one live "voice_config" row.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/store/catalog_testutil.h"
#include "internal/store/schema_testutil.h"

namespace fault {

struct Catalog {
  std::vector<std::string> columns, indexes;
};

inline Catalog catalogOf(const std::string& dsn) {
  return {store::testutil::catalogColumns(dsn), store::testutil::catalogIndexes(dsn)};
}

// The tables the schema declares, in the server's name order.
inline std::vector<std::string> expectedTables() {
  std::vector<std::string> out;
  for (const auto& t : store::testutil::kExpectedSchema) out.emplace_back(t.table);
  std::sort(out.begin(), out.end());
  return out;
}

inline std::vector<std::string> gatewayTables(const std::string& dsn) {
  return store::testutil::lines(dsn,
                                "SELECT tablename FROM pg_tables WHERE schemaname = current_schema()"
                                " AND tablename LIKE 'velmorax\\_%' ORDER BY tablename COLLATE \"C\"");
}

// `reference` is the catalogue of an undisturbed opening (checked against
// the declared schema by the store's own schema tests).
inline void expectCompleteStore(const std::string& dsn, const Catalog& reference) {
  using ::testing::ElementsAre;
  using ::testing::ElementsAreArray;
  EXPECT_THAT(gatewayTables(dsn), ElementsAreArray(expectedTables()));
  const Catalog got = catalogOf(dsn);
  EXPECT_THAT(got.columns, ElementsAreArray(reference.columns));
  EXPECT_THAT(got.indexes, ElementsAreArray(reference.indexes));
  EXPECT_THAT(store::testutil::lines(dsn, "SELECT id FROM velmorax_schema_migration ORDER BY id"),
              ElementsAre("1", "2", "3", "4"));
  EXPECT_THAT(store::testutil::lines(dsn, "SELECT key, (deleted_at IS NULL)::text FROM velmorax_setting"),
              ElementsAre("voice_config true"));
}

}  // namespace fault
