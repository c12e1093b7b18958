// The probe report in the Prometheus text exposition format
// (cmd/quellet/report.h), for a monitoring agent that collects such files:
// gauges named quellet_*, each family with its HELP and TYPE lines and
// written only when it has a sample, labelled by stage="tts" / stage="asr"
// where a figure exists for both stages. Texts are label values: backslash,
// double quote and line feed escaped, the other controls (which the format
// would carry raw) replaced by U+FFFD. The build that wrote the file is the
// gauge quellet_build_info{version="…",commit="…"} 1.
#pragma once

#include <string>
#include <string_view>

#include "cmd/quellet/report.h"

namespace quellet {

// `r` in the exposition format; every text goes through reportText(…, secret).
std::string renderProm(const Report& r, std::string_view secret);

}  // namespace quellet
