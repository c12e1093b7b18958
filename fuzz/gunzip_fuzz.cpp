// gunzip on arbitrary bytes, and gzipBytes' members read back: whole, two
// joined, under output limits, cut short and followed by stray bytes.
#include <algorithm>

#include "fuzz/fuzz_check.h"
#include "internal/voice/tts_frame.h"

namespace {

bool same(const voice::Bytes& a, voice::ByteView b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const voice::ByteView in(data, size);

  // Hostile input: an error or some output, never a crash or a hang. What
  // inflates must deflate and inflate back to itself.
  const auto raw = voice::gunzip(in);
  if (size == 0) FUZZ_CHECK(!raw.has_value());
  if (raw) {
    const auto again = voice::gunzip(voice::gzipBytes(*raw));
    FUZZ_CHECK(again.has_value() && *again == *raw);
  }

  // The input as plaintext, split in two members at a point it chooses.
  const std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  const voice::Bytes a = voice::gzipBytes(in.first(cut));
  const voice::Bytes b = voice::gzipBytes(in.subspan(cut));
  FUZZ_CHECK(a.size() >= 18 && a[0] == 0x1F && a[1] == 0x8B);

  const voice::Bytes whole = voice::gzipBytes(in);
  const auto one = voice::gunzip(whole);
  FUZZ_CHECK(one.has_value() && same(*one, in));

  voice::Bytes joined = a;
  joined.insert(joined.end(), b.begin(), b.end());
  const auto two = voice::gunzip(joined);
  FUZZ_CHECK(two.has_value() && same(*two, in));

  // A member missing any of its last bytes (trailer or data) is incomplete.
  const std::size_t drop = 1 + (size == 0 ? 0 : data[size - 1] % 8);
  const auto cutShort = voice::gunzip(voice::ByteView(whole).first(whole.size() - drop));
  FUZZ_CHECK(!cutShort.has_value());

  // The output limit: the same stream under a limit at, just below and far
  // below its size inflates whole or fails as too large, nothing between.
  for (const std::size_t limit : {size, size == 0 ? 0 : size - 1, size / 3}) {
    const auto capped = voice::gunzip(joined, limit);
    if (size <= limit) {
      FUZZ_CHECK(capped.has_value() && same(*capped, in));
    } else {
      FUZZ_CHECK(!capped.has_value() && capped.error().is(voice::errInflatedTooLarge()));
    }
  }

  // Bytes after the last member must be a member themselves.
  voice::Bytes trailing = whole;
  trailing.push_back(size == 0 ? 0 : data[size / 2]);
  FUZZ_CHECK(!voice::gunzip(trailing).has_value());
  return 0;
}
