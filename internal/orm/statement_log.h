// What every statement of a database passes on its way out and back: the
// observer, told the SQL before it is sent, and the reports, one line for
// each statement that failed and for each that took longer than the slow
// threshold: elapsed time, error, SQL; never the parameter values.
//
// The library makes the lines; where they go is the sink that the program
// hands over (mirasol's main: its standard output). Without a sink no report
// is made.
//
// Thread safety: a StatementLog is safe for concurrent use; the observer and
// the sink are called from the threads that send statements, concurrently
// when those are.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "internal/db/conn.h"

namespace orm {

// Statements slower than this are reported, unless the reports are given
// another threshold (StatementReports::slowThreshold).
inline constexpr std::chrono::milliseconds kSlowThreshold{200};

// Takes one report: a whole line, its newline included. A sink writes it in
// one piece, so that concurrent reports never interleave within a line.
using ReportSink = std::function<void(std::string_view line)>;

// Where the reports go and which statements count as slow.
struct StatementReports {
  ReportSink sink;  // empty: no report is made
  // A statement that succeeds is reported when it takes longer than this;
  // 0 reports every one.
  std::chrono::milliseconds slowThreshold = kSlowThreshold;
};

// `message` with the text of every value of at least four characters
// replaced by ***, longest value first, so that a value which contains a
// shorter one is replaced whole. Shorter values are left: they carry no
// secret and would garble the text. Server messages can quote the offending
// value ("invalid input syntax ...: \"...\""), so failure reports pass
// through it.
std::string redactValues(std::string message, std::vector<std::string_view> values);

// The report of one statement that ran for `elapsed` with the outcome
// `outcome`, or "" when it is not reported (it succeeded within
// `slowThreshold`). One line with its newline, sealed texts masked and
// control characters escaped: the server's messages can quote any bytes a
// statement carried, and they must not add lines or drive the terminal.
std::string reportLine(std::string_view sql, const db::Params& params, const base::Result<db::Result>& outcome,
                       std::chrono::duration<double, std::milli> elapsed, std::chrono::milliseconds slowThreshold);

class StatementLog {
 public:
  using Observer = std::function<void(std::string_view sql)>;

  void setObserver(Observer fn) EXCLUDES(mu_);
  void setReports(StatementReports reports) EXCLUDES(mu_);

  // Tells the observer about `sql`, runs `send`, hands the report of its
  // outcome to the sink, and returns the outcome.
  base::Result<db::Result> run(std::string_view sql, const db::Params& params,
                               const std::function<base::Result<db::Result>()>& send) const EXCLUDES(mu_);

 private:
  mutable base::Mutex mu_;
  Observer observer_ GUARDED_BY(mu_);
  StatementReports reports_ GUARDED_BY(mu_);
};

}  // namespace orm
