// parseServerFrame on arbitrary recognition messages: it reads byte 1 and the
// bytes from offset 12 on, nothing else, and never fails on length.
#include <algorithm>

#include "fuzz/fuzz_check.h"
#include "internal/voice/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const voice::ByteView in(data, size);
  const voice::ServerFrame f = voice::parseServerFrame(in);
  if (size < 4) {
    FUZZ_CHECK(!f.ok && f.msgType == 0 && f.payload.empty());
    return 0;
  }
  FUZZ_CHECK(f.ok);
  FUZZ_CHECK(f.msgType == data[1] >> 4);
  if (size < 12) {
    FUZZ_CHECK(f.payload.empty());
  } else {
    FUZZ_CHECK(std::equal(f.payload.begin(), f.payload.end(), in.begin() + 12, in.end()));
  }

  // A client frame carrying the input as payload parses with its type, and
  // the payload from offset 12 is the client payload without its first 4
  // bytes (the service's layout has one more 4-byte field than the client's).
  const voice::Bytes frame = voice::encodeFrame(data[0] >> 4, data[0], data[1], in);
  FUZZ_CHECK(frame.size() == 8 + size);
  const voice::ServerFrame g = voice::parseServerFrame(frame);
  FUZZ_CHECK(g.ok && g.msgType == (data[0] >> 4));
  FUZZ_CHECK(std::equal(g.payload.begin(), g.payload.end(), in.begin() + 4, in.end()));
  return 0;
}
