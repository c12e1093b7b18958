#include "internal/orm/table.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

#include <fmt/format.h>

#include "base/quote.h"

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

// --- times ---

Time now() { return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()); }

namespace {
struct Civil {
  int year, month, day, hour, minute, second;
  std::int64_t micros;
};

Civil toCivil(Time t) {
  using namespace std::chrono;
  auto us = duration_cast<microseconds>(t.time_since_epoch());
  auto days = floor<std::chrono::days>(us);
  auto rest = us - days;
  year_month_day ymd{sys_days{days}};
  auto h = duration_cast<hours>(rest);
  rest -= h;
  auto m = duration_cast<minutes>(rest);
  rest -= m;
  auto sec = duration_cast<seconds>(rest);
  rest -= sec;
  return Civil{int(ymd.year()),
               int(unsigned(ymd.month())),
               int(unsigned(ymd.day())),
               int(h.count()),
               int(m.count()),
               int(sec.count()),
               rest.count()};
}

bool readInt(std::string_view s, size_t& pos, size_t digits, int& out) {
  if (pos + digits > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < digits; ++i) {
    char c = s[pos + i];
    if (!isDigit(c)) return false;
    v = v * 10 + (c - '0');
  }
  pos += digits;
  out = v;
  return true;
}
}  // namespace

std::string formatTime(Time t) {
  Civil c = toCivil(t);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}+00", c.year, c.month, c.day, c.hour, c.minute, c.second,
                     c.micros);
}

std::string formatTimeJSON(Time t) {
  Civil c = toCivil(t);
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
  if (c.micros != 0) {
    std::string frac = fmt::format("{:06}", c.micros);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + "Z";
}

base::Result<Time> parseTime(std::string_view s) {
  auto bad = [&] { return base::fail("orm: cannot read time " + base::quote(s)); };
  size_t p = 0;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (!readInt(s, p, 4, y) || p >= s.size() || s[p++] != '-' || !readInt(s, p, 2, mo) || p >= s.size() ||
      s[p++] != '-' || !readInt(s, p, 2, d) || p >= s.size() || (s[p] != ' ' && s[p] != 'T'))
    return bad();
  ++p;
  if (!readInt(s, p, 2, h) || p >= s.size() || s[p++] != ':' || !readInt(s, p, 2, mi) || p >= s.size() ||
      s[p++] != ':' || !readInt(s, p, 2, sec))
    return bad();
  std::int64_t micros = 0;
  if (p < s.size() && s[p] == '.') {
    ++p;
    int n = 0;
    while (p < s.size() && isDigit(s[p])) {
      if (n < 6) micros = micros * 10 + (s[p] - '0');
      ++n;
      ++p;
    }
    if (n == 0) return bad();
    for (int i = n; i < 6; ++i) micros *= 10;
  }
  int offsetSec = 0;
  if (p < s.size() && (s[p] == 'Z' || s[p] == 'z')) {
    ++p;
  } else if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
    int sign = s[p++] == '-' ? -1 : 1;
    int oh = 0, om = 0, os = 0;
    if (!readInt(s, p, 2, oh)) return bad();
    if (p < s.size() && s[p] == ':') {
      ++p;
      if (!readInt(s, p, 2, om)) return bad();
      if (p < s.size() && s[p] == ':') {
        ++p;
        if (!readInt(s, p, 2, os)) return bad();
      }
    }
    offsetSec = sign * (oh * 3600 + om * 60 + os);
  } else {
    return bad();
  }
  if (p != s.size()) return bad();
  using namespace std::chrono;
  year_month_day ymd{year{y}, month{unsigned(mo)}, day{unsigned(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return bad();
  auto t = sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec} + microseconds{micros} - seconds{offsetSec};
  return time_point_cast<system_clock::duration>(t);
}

// --- SQL types ---

std::string SqlType::ddl() const {
  switch (kind) {
    case SqlKind::Varchar: return fmt::format("varchar({})", length);
    case SqlKind::Text: return "text";
    case SqlKind::Jsonb: return "jsonb";
    case SqlKind::Bigint: return "bigint";
    case SqlKind::Decimal: return "decimal";
    case SqlKind::Boolean: return "boolean";
    case SqlKind::Timestamptz: return "timestamptz";
    case SqlKind::Bigserial: return "bigserial";
  }
  return "text";
}

std::string SqlType::serverSpelling() const {
  switch (kind) {
    case SqlKind::Varchar: return fmt::format("character varying({})", length);
    case SqlKind::Text: return "text";
    case SqlKind::Jsonb: return "jsonb";
    case SqlKind::Bigint:
    case SqlKind::Bigserial: return "bigint";
    case SqlKind::Decimal: return "numeric";
    case SqlKind::Boolean: return "boolean";
    case SqlKind::Timestamptz: return "timestamp with time zone";
  }
  return "text";
}

// PostgreSQL's varchar takes 1 to 10,485,760 characters; any other size
// cannot be declared, and the column is text.
SqlType varchar(int n) {
  constexpr int kLongestVarchar = 10'485'760;
  if (n < 1 || n > kLongestVarchar) return text();
  return SqlType{SqlKind::Varchar, n};
}
SqlType text() { return SqlType{SqlKind::Text, 0}; }
SqlType jsonb() { return SqlType{SqlKind::Jsonb, 0}; }
SqlType bigint() { return SqlType{SqlKind::Bigint, 0}; }
SqlType decimal() { return SqlType{SqlKind::Decimal, 0}; }
SqlType boolean() { return SqlType{SqlKind::Boolean, 0}; }
SqlType timestamptz() { return SqlType{SqlKind::Timestamptz, 0}; }
SqlType bigserial() { return SqlType{SqlKind::Bigserial, 0}; }

std::string Column::jsonKey() const {
  switch (json) {
    case Json::FieldName: return field;
    case Json::Named: return jsonName;
    case Json::Omit: return "";
  }
  return field;
}

// --- field conversions ---

namespace detail {

SqlType defaultSqlType(FieldKind kind) {
  switch (kind) {
    case FieldKind::String: return text();
    case FieldKind::Int64: return bigint();
    case FieldKind::Double: return decimal();
    case FieldKind::Bool: return boolean();
    case FieldKind::Time:
    case FieldKind::OptTime: return timestamptz();
  }
  return text();
}

Value toText(const std::string& v) { return v; }
Value toText(std::int64_t v) { return std::to_string(v); }
Value toText(double v) {
  if (std::isnan(v)) return std::string("NaN");
  if (std::isinf(v)) return std::string(v > 0 ? "Infinity" : "-Infinity");
  // Shortest text that reads back as the same double: 0.1 stays "0.1".
  return fmt::format("{}", v);
}
Value toText(bool v) { return std::string(v ? "true" : "false"); }
Value toText(const Time& v) { return formatTime(v); }
Value toText(const std::optional<Time>& v) {
  if (!v) return std::nullopt;
  return formatTime(*v);
}

// NULL reads as the zero value of a non-optional field, as the columns are
// nullable while the fields are plain values.
base::Status fromText(const Value& text, std::string& out) {
  out = text.value_or("");
  return {};
}
base::Status fromText(const Value& text, std::int64_t& out) {
  if (!text) {
    out = 0;
    return {};
  }
  const std::string& s = *text;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc() || ptr != s.data() + s.size()) return base::fail("orm: cannot read integer " + s);
  return {};
}
base::Status fromText(const Value& text, double& out) {
  if (!text) {
    out = 0;
    return {};
  }
  const std::string& s = *text;
  if (s == "NaN") {
    out = std::nan("");
    return {};
  }
  if (s == "Infinity" || s == "-Infinity") {
    out = s[0] == '-' ? -HUGE_VAL : HUGE_VAL;
    return {};
  }
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc() || ptr != s.data() + s.size()) return base::fail("orm: cannot read number " + s);
  return {};
}
base::Status fromText(const Value& text, bool& out) {
  if (!text) {
    out = false;
    return {};
  }
  if (*text == "t" || *text == "true") {
    out = true;
  } else if (*text == "f" || *text == "false") {
    out = false;
  } else {
    return base::fail("orm: cannot read boolean " + *text);
  }
  return {};
}
base::Status fromText(const Value& text, Time& out) {
  if (!text) {
    out = Time{};
    return {};
  }
  auto t = parseTime(*text);
  if (!t) return base::fail(t.error());
  out = *t;
  return {};
}
base::Status fromText(const Value& text, std::optional<Time>& out) {
  if (!text) {
    out.reset();
    return {};
  }
  auto t = parseTime(*text);
  if (!t) return base::fail(t.error());
  out = *t;
  return {};
}

nlohmann::ordered_json toJSONValue(const std::string& v) { return v; }
nlohmann::ordered_json toJSONValue(std::int64_t v) { return v; }
nlohmann::ordered_json toJSONValue(double v) { return v; }
nlohmann::ordered_json toJSONValue(bool v) { return v; }
nlohmann::ordered_json toJSONValue(const Time& v) { return formatTimeJSON(v); }
nlohmann::ordered_json toJSONValue(const std::optional<Time>& v) {
  if (!v) return nullptr;
  return formatTimeJSON(*v);
}

}  // namespace detail

// --- Table ---

const Column* Table::column(std::string_view name) const {
  for (const Column& c : columns_) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

const Column* Table::primaryKey() const {
  for (const Column& c : columns_) {
    if (c.primaryKey) return &c;
  }
  return nullptr;
}

void Table::addColumn(Column c) { columns_.push_back(std::move(c)); }

Column& Table::last() {
  if (columns_.empty()) throw std::logic_error("orm: column modifier before any column of " + name_);
  return columns_.back();
}

void Table::declareIndex(std::string name, bool unique) {
  last();
  indexDecls_.push_back(IndexDecl{columns_.size() - 1, std::move(name), unique});
  rebuildIndexes();
}

void Table::rebuildIndexes() {
  indexes_.clear();
  // Indexes in the order of their first declaration; columns of a shared
  // name in field-declaration order.
  for (const IndexDecl& d : indexDecls_) {
    std::string name = d.name.empty() ? indexName(name_, columns_[d.column].name) : d.name;
    Index* idx = nullptr;
    for (Index& i : indexes_) {
      if (i.name == name) idx = &i;
    }
    if (!idx) {
      indexes_.push_back(Index{name, false, {}});
      idx = &indexes_.back();
    }
    idx->unique = idx->unique || d.unique;
  }
  for (Index& idx : indexes_) {
    for (size_t ci = 0; ci < columns_.size(); ++ci) {
      for (const IndexDecl& d : indexDecls_) {
        if (d.column != ci) continue;
        std::string name = d.name.empty() ? indexName(name_, columns_[d.column].name) : d.name;
        if (name == idx.name) {
          idx.columns.push_back(columns_[ci].name);
          break;
        }
      }
    }
  }
}

base::Status Table::beforeCreate(void* row) const {
  if (!beforeCreate_) return {};
  return beforeCreate_(row);
}

base::Status Table::setString(void* row, std::string_view column, std::string value) const {
  const Column* c = this->column(column);
  if (!c) return base::fail(fmt::format("orm: {} has no column {}", name_, column));
  if (c->kind != FieldKind::String)
    return base::fail(fmt::format("orm: column {}.{} is not a text field", name_, column));
  return c->set(row, Value(std::move(value)));
}

base::Result<Value> Table::get(const void* row, std::string_view column) const {
  const Column* c = this->column(column);
  if (!c) return base::fail(fmt::format("orm: {} has no column {}", name_, column));
  return c->get(row);
}

base::Status Table::scan(void* row, const std::vector<std::string>& columnNames,
                         const std::vector<Value>& values) const {
  for (size_t i = 0; i < columnNames.size() && i < values.size(); ++i) {
    const Column* c = column(columnNames[i]);
    if (!c) continue;
    if (auto st = c->set(row, values[i]); !st) {
      return base::fail(base::Error::wrap(fmt::format("orm: {}.{}: ", name_, c->name), st.error()));
    }
  }
  return {};
}

nlohmann::ordered_json Table::toJSON(const void* row) const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const Column& c : columns_) {
    std::string key = c.jsonKey();
    if (key.empty()) continue;
    out[key] = c.toJSON(row);
  }
  return out;
}

}  // namespace orm
