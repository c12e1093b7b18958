/*
 * Converts field values between C++, PostgreSQL text and JSON by overloads, so the static type of
 * the field picks the conversion. toText and fromText form a pair and have to change together,
 * while JSON is only written. Malformed text comes back as an error Status, and `out` is
 * meaningful only on success.
 */
#include "internal/orm/field_codec.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace orm {

namespace detail {

// The switch has no default, so compilers can warn when a new kind is left out; the final return
// covers values outside the enum.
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
// NaN and the infinities are spelled as PostgreSQL prints them, the same words that fromText
// compares against.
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
  // from_chars stops at the first character it cannot use: "12x" parses as 12 without an error
  // code, and only the pointer check rejects it.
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
  // The server sends "t" and "f", while toText writes the long forms; both are read, and anything
  // else is an error.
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
// JSON has no NaN or infinity; nlohmann writes such a double as null.
nlohmann::ordered_json toJSONValue(double v) { return v; }
nlohmann::ordered_json toJSONValue(bool v) { return v; }
nlohmann::ordered_json toJSONValue(const Time& v) { return formatTimeJSON(v); }
nlohmann::ordered_json toJSONValue(const std::optional<Time>& v) {
  if (!v) return nullptr;
  return formatTimeJSON(*v);
}

}  // namespace detail

}  // namespace orm
