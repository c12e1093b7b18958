#include "internal/orm/naming.h"

#include <fmt/format.h>

namespace orm {

namespace {
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

std::string snakeCase(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 4);
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (isUpper(c)) {
      if (i > 0) {
        char prev = s[i - 1];
        bool nextLower = i + 1 < s.size() && isLower(s[i + 1]);
        // A new word starts after a lower-case letter or digit, or at the last
        // capital of a run that is followed by a lower-case letter (QRImage).
        if (isLower(prev) || isDigit(prev) || (isUpper(prev) && nextLower)) out.push_back('_');
      }
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string tableName(std::string_view typeName) { return std::string(kTablePrefix) + snakeCase(typeName); }

std::string indexName(std::string_view table, std::string_view column) {
  return fmt::format("idx_{}_{}", table, column);
}

std::string quoteIdent(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"')
      out += "\"\"";
    else
      out.push_back(c);
  }
  out += "\"";
  return out;
}

}  // namespace orm
