/*
 * Times each statement and turns a failed or slow one into a single printable line.
 * StatementLog::run copies the observer and the report settings under the mutex, then calls the
 * observer, the send function and the sink with the mutex released, so one slow statement does not
 * hold up the others. reportLine decides whether there is a line at all and passes the error's
 * message through redactValues before it goes in.
 */
#include "internal/orm/statement_log.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/mask.h"
#include "base/quote.h"

namespace orm {

std::string redactValues(std::string message, std::vector<std::string_view> values) {
  // Longest first: a value that holds a shorter one is cut out whole, not
  // left with the shorter one's *** inside and the rest of it readable.
  std::stable_sort(values.begin(), values.end(),
                   [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
  for (std::string_view v : values) {
    if (v.size() < 4) continue;
    // Stepping by 3 resumes after the *** just written, so the loop ends even for a value made of
    // asterisks. With the value "abcd", "x abcd y" becomes "x *** y" and the search goes on at 5.
    for (std::size_t pos = 0; (pos = message.find(v, pos)) != std::string::npos; pos += 3) {
      message.replace(pos, v.size(), "***");
    }
  }
  return message;
}

std::string reportLine(std::string_view sql, const db::Params& params, const base::Result<db::Result>& outcome,
                       std::chrono::duration<double, std::milli> elapsed, std::chrono::milliseconds slowThreshold) {
  using db::LineJoin;
  std::string line;
  if (!outcome) {
    std::vector<std::string_view> values;
    for (const db::Param& p : params) {
      // A NULL parameter has no text to look for. The views point into params, which outlives
      // them.
      if (p) values.emplace_back(*p);
    }
    line = fmt::format("[orm] statement failed after {:.3f}ms: {} | {}", elapsed.count(),
                       db::oneLine(redactValues(outcome.error().message(), values), LineJoin::Statement),
                       db::oneLine(sql, LineJoin::Statement));
  } else if (elapsed > slowThreshold) {
    // The comparison is strict: at a threshold of 200ms, 200.0 gives no line and 200.1 does.
    line = fmt::format("[orm] slow statement, {:.3f}ms (threshold {}ms): {}", elapsed.count(), slowThreshold.count(),
                       db::oneLine(sql, LineJoin::Statement));
  } else {
    return "";
  }
  // The newline is added after the escaping, which would otherwise escape it too.
  std::string out = base::escapeControls(base::maskSealed(line));
  out.push_back('\n');
  return out;
}

void StatementLog::setObserver(Observer fn) {
  base::MutexLock lock(mu_);
  observer_ = std::move(fn);
}

void StatementLog::setReports(StatementReports reports) {
  base::MutexLock lock(mu_);
  reports_ = std::move(reports);
}

base::Result<db::Result> StatementLog::run(std::string_view sql, const db::Params& params,
                                           const std::function<base::Result<db::Result>()>& send) const {
  // A statement already running keeps its copies, so a replaced observer or sink can still be
  // called after the setter returns.
  Observer observer;
  StatementReports reports;
  {
    base::MutexLock lock(mu_);
    observer = observer_;
    reports = reports_;
  }
  if (observer) observer(sql);
  // Started after the observer returns, so its time does not count towards the threshold.
  auto start = std::chrono::steady_clock::now();
  auto r = send();
  auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
  if (reports.sink) {
    if (std::string line = reportLine(sql, params, r, elapsed, reports.slowThreshold); !line.empty()) {
      reports.sink(line);
    }
  }
  return r;
}

}  // namespace orm
