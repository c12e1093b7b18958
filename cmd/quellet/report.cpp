#include "cmd/quellet/report.h"

#include <algorithm>

#include "base/mask.h"
#include "base/quote.h"
#include "cmd/quellet/file_output.h"
#include "cmd/quellet/report_json.h"
#include "cmd/quellet/report_prom.h"

namespace quellet {
namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026

}  // namespace

std::string reportText(std::string_view s, std::string_view secret) {
  const std::string redacted = base::maskSecret(s, secret);
  std::string out;
  out.reserve(std::min(redacted.size(), kReportTextMaxBytes));
  std::size_t fits = 0;  // the longest prefix of `out` that leaves room for the ellipsis
  for (std::string_view rest = redacted; !rest.empty();) {
    std::size_t width = 0;
    const bool valid = base::decodeCodePoint(rest, width) >= 0;
    const std::string_view piece = valid ? rest.substr(0, width) : kReplacementChar;
    if (out.size() + piece.size() > kReportTextMaxBytes) {
      out.resize(fits);
      out += kEllipsis;
      break;
    }
    out += piece;
    if (out.size() + kEllipsis.size() <= kReportTextMaxBytes) fits = out.size();
    rest.remove_prefix(width);
  }
  return out;
}

base::Status writeReport(const std::string& path, const Report& r, std::string_view secret) {
  const bool prom = path.size() >= 5 && path.compare(path.size() - 5, 5, ".prom") == 0;
  return writeFileAtomically(path, prom ? renderProm(r, secret) : renderJSON(r, secret));
}

}  // namespace quellet
