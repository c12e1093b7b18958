// Pieces of the mapper shared by its source files (not part of the API).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/orm/db.h"

namespace orm::detail {

// What a DB and all its sessions share.
struct Shared {
  std::shared_ptr<db::Pool> pool;
  Callbacks callbacks;
  std::mutex mu;
  std::function<void(std::string_view)> observer;  // guarded by mu
};

// Shifts the $n placeholders of `sql` by `offset`, leaving quoted literals
// and identifiers alone.
std::string renumber(std::string_view sql, int offset);
// Newlines and tabs as spaces, for one-line reports.
std::string oneLine(std::string_view sql);

}  // namespace orm::detail
