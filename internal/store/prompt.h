// Versioned prompt texts: one row per (key, version).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/orm/table.h"
#include "internal/store/base.h"

namespace store {

struct Prompt : BaseModel {
  std::string Key;
  std::int64_t Version = 0;
  std::string Content;
  bool Active = false;
  std::string Note;
  static std::string_view TableName() { return "velmorax_prompt"; }
};

}  // namespace store

template <>
const orm::Table& orm::tableOf<store::Prompt>();
