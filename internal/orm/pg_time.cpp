/*
 * Converts between Time and the text forms of a timestamp. Both formatters split a time into UTC
 * calendar fields through toCivil and differ only in layout and fraction. parseTime goes the other
 * way, moving one cursor through the text with readInt, then checking the fields and shifting the
 * result to UTC.
 */
#include "internal/orm/pg_time.h"

#include <cstdint>

#include <fmt/format.h>

#include "base/quote.h"

namespace orm {

// Dropping digits below a microsecond here lets a value survive formatTime and parseTime
// unchanged.
Time now() { return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()); }

namespace {
bool isDigit(char c) { return c >= '0' && c <= '9'; }

struct Civil {
  int year, month, day, hour, minute, second;
  std::int64_t micros;
};

Civil toCivil(Time t) {
  using namespace std::chrono;
  auto us = duration_cast<microseconds>(t.time_since_epoch());
  // Rounding down, not toward zero, keeps the rest non-negative before 1970: -1 microsecond
  // becomes day -1 plus 86399999999, which is 1969-12-31 23:59:59.999999.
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

// Reads exactly `digits` digits; pos and out change only on success.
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
    // Padding to six digits before trimming keeps leading zeros: 120 microseconds give "000120",
    // then "00012".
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
      // Digits past the sixth are consumed but dropped, so a longer fraction is cut, not rounded.
      if (n < 6) micros = micros * 10 + (s[p] - '0');
      ++n;
      ++p;
    }
    if (n == 0) return bad();
    // Scales a short fraction up to microseconds: ".5" reads as 5 with n = 1, and five
    // multiplications make 500000.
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
    // The sign covers minutes and seconds too: "-05:30" gives -19800.
    offsetSec = sign * (oh * 3600 + om * 60 + os);
  } else {
    // A time without a zone is refused rather than taken as UTC.
    return bad();
  }
  if (p != s.size()) return bad();
  using namespace std::chrono;
  year_month_day ymd{year{y}, month{unsigned(mo)}, day{unsigned(d)}};
  // ok() also rejects days the month lacks, such as 30 February. Second 60 is accepted and rolls
  // into the next minute.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return bad();
  // Local time minus its offset is UTC: 07:08 at +02 becomes 05:08.
  auto t = sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec} + microseconds{micros} - seconds{offsetSec};
  return time_point_cast<system_clock::duration>(t);
}

}  // namespace orm
