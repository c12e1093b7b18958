// Sample row types for the mapper's tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "internal/orm/table.h"

namespace orm::testutil {

struct Header {
  std::string ID;
  orm::Time CreatedAt{};
  orm::Time UpdatedAt{};
  std::optional<orm::Time> DeletedAt;
  void BeforeCreate() {
    static std::atomic<std::int64_t> next{1000};
    if (ID.empty()) ID = std::to_string(next++);
  }
};

// Tenant-scoped, soft-deleted, with a default, a unique index, a composite
// index and JSON names.
struct Widget : Header {
  std::string TenantID;
  std::string Name;
  std::string Status;
  std::string APIKey;
  std::int64_t Count = 0;
  double Score = 0;
  bool Active = false;
  std::optional<orm::Time> UsedAt;
  void isTenantScoped() const {}
};

// No common header: an auto-numbered key, no soft delete, no hook.
struct Entry {
  std::int64_t ID = 0;
  std::string Name;
  orm::Time AppliedAt{};
};

}  // namespace orm::testutil

template <>
const orm::Table& orm::tableOf<orm::testutil::Widget>();
template <>
const orm::Table& orm::tableOf<orm::testutil::Entry>();

namespace orm::testutil {
// The Widget shape under another table name (several tables of one shape).
orm::Table widgetTable(const std::string& name);
}  // namespace orm::testutil
