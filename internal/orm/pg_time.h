// Times as the database stores them: timestamptz at whole microseconds, read
// from and written to PostgreSQL's text form, and the form times take in JSON.
//
// Thread safety: plain functions of their arguments (now() reads the clock).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orm {

using Time = std::chrono::system_clock::time_point;

// The current time at the database's precision (whole microseconds).
Time now();
// A time in a form PostgreSQL reads: "2024-05-06 07:08:09.123456+00" (UTC).
std::string formatTime(Time t);
// Reads PostgreSQL's ISO output of timestamptz ("2024-05-06 07:08:09.123+02",
// "+05:30" offsets, optional fraction).
base::Result<Time> parseTime(std::string_view text);
// RFC 3339 with the fraction trimmed, UTC ("2024-05-06T07:08:09.5Z"), the
// times' form in JSON.
std::string formatTimeJSON(Time t);

}  // namespace orm
