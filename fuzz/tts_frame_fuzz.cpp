// parseTTSFrame on arbitrary service messages, and the session-level event
// frame the client builds read back through the same parser.
#include <algorithm>
#include <string>

#include "fuzz/fuzz_check.h"
#include "internal/voice/tts_frame.h"

namespace {

using fuzzcheck::asText;

std::uint32_t be32(voice::ByteView d, std::size_t off) {
  return std::uint32_t{d[off]} << 24 | std::uint32_t{d[off + 1]} << 16 | std::uint32_t{d[off + 2]} << 8 |
         std::uint32_t{d[off + 3]};
}

void checkParse(voice::ByteView data) {
  const auto r = voice::parseTTSFrame(data);
  const std::size_t len = data.size();
  if (!r) {
    const std::string& msg = r.error().message();
    if (len < 4) {
      FUZZ_CHECK(msg == "帧过短 " + std::to_string(len));
    } else {
      FUZZ_CHECK(msg == "头长越界" || msg == "错误帧过短" || msg == "事件号越界");
    }
    return;
  }
  FUZZ_CHECK(len >= 4);
  const std::size_t headerSize = std::size_t{data[0] & 0x0Fu} * 4;
  FUZZ_CHECK(r->MsgType == data[1] >> 4);
  if (r->MsgType == voice::ttsServerErr) {
    FUZZ_CHECK(len >= headerSize + 8);
    FUZZ_CHECK(r->Code == be32(data, headerSize));
    FUZZ_CHECK(r->Event == 0 && !r->IsAudio);
    // The message is taken from inside the frame, after code and size.
    FUZZ_CHECK(r->Payload.size() <= len - headerSize - 8);
    const auto tail = data.subspan(headerSize + 8);
    FUZZ_CHECK(std::equal(r->Payload.begin(), r->Payload.end(), tail.begin()));
    return;
  }
  FUZZ_CHECK(r->Code == 0);
  if ((data[1] & voice::ttsFlagWithEvent) == 0) FUZZ_CHECK(r->Event == 0);
  if (r->IsAudio) FUZZ_CHECK(r->Event == voice::evTTSResponse || r->MsgType == voice::ttsServerAck);
  if ((data[2] & 0x0F) != voice::ttsCompGzip) {
    // Uncompressed payloads are a copy of bytes of the frame, never more.
    FUZZ_CHECK(r->Payload.size() + headerSize <= len);
    if (!r->Payload.empty()) {
      FUZZ_CHECK(std::search(data.begin(), data.end(), r->Payload.begin(), r->Payload.end()) != data.end());
    }
  }
}

// Input layout for the round trip: event (4 bytes), id length k (1 byte),
// k id bytes, the rest as the JSON payload.
void checkRoundTrip(voice::ByteView data) {
  if (data.size() < 5) return;
  const auto event = static_cast<std::int32_t>(be32(data, 0));
  const std::size_t k = std::min<std::size_t>(data[4], data.size() - 5);
  const std::string_view id = asText(data.subspan(5, k));
  const voice::ByteView json = data.subspan(5 + k);

  const voice::Bytes frame = voice::sessionEventFrame(event, id, json);
  FUZZ_CHECK(frame.size() >= 16 + id.size());
  const auto r = voice::parseTTSFrame(frame);
  FUZZ_CHECK(r.has_value());
  FUZZ_CHECK(r->MsgType == voice::ttsClientFull);
  FUZZ_CHECK(r->Event == event);
  FUZZ_CHECK(r->Code == 0);
  FUZZ_CHECK(r->IsAudio == (event == voice::evTTSResponse));
  FUZZ_CHECK(std::equal(r->Payload.begin(), r->Payload.end(), json.begin(), json.end()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const voice::ByteView in(data, size);
  checkParse(in);
  checkRoundTrip(in);
  return 0;
}
