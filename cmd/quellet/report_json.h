// The probe report as one JSON document (cmd/quellet/report.h): the run's
// start as ISO 8601 UTC with milliseconds ("start_time"), the build's
// version ("version"), the host, service and sentence, "success" and
// "exit_status"; then "tts" and "asr", each {"ran": false} alone when the
// stage did not run and else with its figures, an unknown one null; and
// "cer", null without a character error rate. Indented by two spaces, one
// line feed at the end.
#pragma once

#include <string>
#include <string_view>

#include "cmd/quellet/report.h"

namespace quellet {

// `r` as JSON; every text goes through reportText(…, secret).
std::string renderJSON(const Report& r, std::string_view secret);

}  // namespace quellet
