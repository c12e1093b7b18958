/*
 * Scores a transcript by counting the edits between two filtered code-point strings.
 * characterErrorRate checks the byte sizes, has cerUnits repair, normalise and filter each text,
 * checks the lengths that remain and only then pays for editDistance. The repair has to come
 * before normalisation, because utf8proc refuses invalid UTF-8.
 */
#include "cmd/quellet/cer.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/quote.h"

namespace quellet {
namespace {

constexpr utf8proc_int32_t kReplacement = 0xFFFD;

// `s` as valid UTF-8: every byte of an invalid sequence becomes U+FFFD.
std::string validUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    std::size_t width = 0;
    int r = base::decodeCodePoint(s, width);
    if (r < 0) {
      utf8proc_uint8_t buf[4];
      const auto n = utf8proc_encode_char(kReplacement, buf);
      out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
    } else {
      out.append(s.substr(0, width));
    }
    // The loop relies on a width of at least one, also after a failed decode; zero would repeat
    // forever.
    s.remove_prefix(width);
  }
  return out;
}

// Everything but white space and punctuation counts.
bool counts(utf8proc_int32_t c) {
  // Tested first because tab and line feed are control characters, which the switch below would
  // let count.
  if (base::isSpace(c)) return false;
  switch (utf8proc_category(c)) {
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO: return false;
    default: return true;
  }
}

}  // namespace

std::u32string cerUnits(std::string_view utf8) {
  const std::string valid = validUTF8(utf8);
  utf8proc_uint8_t* mapped = nullptr;
  const auto options = static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT);
  const utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(valid.data()),
                                          static_cast<utf8proc_ssize_t>(valid.size()), &mapped, options);
  // utf8proc_map allocates its result with malloc, so free must release it; after an error the
  // pointer is null, which free accepts.
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(mapped, &std::free);
  std::u32string out;
  if (n < 0) return out;  // only on memory exhaustion: the input is valid
  for (utf8proc_ssize_t off = 0; off < n;) {
    utf8proc_int32_t c = 0;
    const utf8proc_ssize_t w = utf8proc_iterate(mapped + off, n - off, &c);
    if (w <= 0) break;
    off += w;
    if (counts(c)) out.push_back(static_cast<char32_t>(c));
  }
  return out;
}

// Keeps a single row of the distance table: before pass i, row[j] is the distance between the
// first i-1 units of a and the first j of b. For "ab" against "b" the row goes 0 1, then 1 1, then
// 2 1, so the result is 1.
std::size_t editDistance(std::u32string_view a, std::u32string_view b) {
  if (a.size() < b.size()) std::swap(a, b);  // the row runs over the shorter one
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];  // distance of a[0, i-1) and b[0, j-1)
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // Saved before the overwrite, since the next column needs it as its diagonal.
      const std::size_t above = row[j];
      row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::optional<CER> characterErrorRate(std::string_view reference, std::string_view hypothesis) {
  if (reference.size() > kCERMaxBytes || hypothesis.size() > kCERMaxBytes) return std::nullopt;
  const std::u32string ref = cerUnits(reference), hyp = cerUnits(hypothesis);
  if (ref.size() > kCERMaxCodePoints || hyp.size() > kCERMaxCodePoints) return std::nullopt;
  CER c;
  c.distance = editDistance(ref, hyp);
  c.referenceLength = ref.size();
  if (!ref.empty()) c.rate = static_cast<double>(c.distance) / static_cast<double>(ref.size());
  return c;
}

}  // namespace quellet
