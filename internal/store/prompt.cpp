/*
 * Describes how Prompt maps to its table: columns, SQL types and indexes.
 */
#include "internal/store/prompt.h"

using orm::bigint;
using orm::boolean;
using orm::text;
using orm::varchar;
using namespace store;

template <>
const orm::Table& orm::tableOf<Prompt>() {
  // Built on the first call and shared afterwards. Both columns name idx_prompt_kv, so the pair is
  // unique: ("a", 1) and ("a", 2) can coexist, a second ("a", 1) cannot.
  static const orm::Table t = orm::table<Prompt>(std::string(Prompt::TableName()))
                                  .withBase()
                                  .col("Key", &Prompt::Key, varchar(64))
                                  .index()
                                  .uniqueIndex("idx_prompt_kv")
                                  .col("Version", &Prompt::Version, bigint())
                                  .uniqueIndex("idx_prompt_kv")
                                  .col("Content", &Prompt::Content, text())
                                  .col("Active", &Prompt::Active, boolean())
                                  .index()
                                  .col("Note", &Prompt::Note, varchar(200));
  return t;
}
