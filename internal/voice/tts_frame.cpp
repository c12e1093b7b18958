#include "internal/voice/tts_frame.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>

#include <fmt/format.h>

namespace voice {

namespace {

ByteView asBytes(std::string_view s) { return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

// Callers check that 4 bytes are there.
std::uint32_t be32(ByteView d, std::size_t off) {
  return static_cast<std::uint32_t>(d[off]) << 24 | static_cast<std::uint32_t>(d[off + 1]) << 16 |
         static_cast<std::uint32_t>(d[off + 2]) << 8 | static_cast<std::uint32_t>(d[off + 3]);
}

// Writes v big-endian at p and returns the position after it.
std::uint8_t* putBE32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
  return p + 4;
}

std::uint8_t* putBytes(std::uint8_t* p, ByteView b) {
  if (!b.empty()) std::memcpy(p, b.data(), b.size());
  return p + b.size();
}

// The view behind clampTail, so that the parser copies a payload only once.
ByteView tailView(ByteView data, std::size_t off, std::uint32_t sz) {
  if (off > data.size()) return {};
  const std::uint64_t end = static_cast<std::uint64_t>(off) + sz;
  if (sz > 0 && end <= data.size()) return data.subspan(off, sz);
  return data.subspan(off);
}

// zlib takes at most UINT_MAX bytes per call.
constexpr std::size_t kMaxChunk = UINT_MAX;

// header, event, [id length, id,] gzip size, gzip: one exact allocation.
Bytes eventFrame(std::int32_t event, const std::string_view* sessionID, ByteView json) {
  const Bytes z = gzipBytes(json);
  const ByteView id = sessionID ? asBytes(*sessionID) : ByteView{};
  Bytes out(12 + (sessionID ? 4 + id.size() : 0) + z.size());
  const auto h = ttsHeader(ttsClientFull, ttsFlagWithEvent, ttsSerialJSON, ttsCompGzip);
  std::uint8_t* p = putBytes(out.data(), h);
  p = putBE32(p, static_cast<std::uint32_t>(event));
  if (sessionID) {
    p = putBE32(p, static_cast<std::uint32_t>(id.size()));
    p = putBytes(p, id);
  }
  p = putBE32(p, static_cast<std::uint32_t>(z.size()));
  putBytes(p, z);
  return out;
}

base::Error gzipError(const z_stream& zs, int rc) {
  if (zs.msg != nullptr) return base::Error(fmt::format("gzip 解压失败: {}", zs.msg));
  return base::Error(fmt::format("gzip 解压失败: zlib 错误 {}", rc));
}

}  // namespace

std::array<std::uint8_t, 4> ttsHeader(std::uint8_t msgType, std::uint8_t flags, std::uint8_t serial,
                                      std::uint8_t comp) {
  return {0x11, static_cast<std::uint8_t>((msgType & 0x0F) << 4 | (flags & 0x0F)),
          static_cast<std::uint8_t>((serial & 0x0F) << 4 | (comp & 0x0F)), 0x00};
}

Bytes connEventFrame(std::int32_t event, ByteView jsonPayload) { return eventFrame(event, nullptr, jsonPayload); }

Bytes connEventFrame(std::int32_t event, std::string_view jsonPayload) {
  return eventFrame(event, nullptr, asBytes(jsonPayload));
}

Bytes sessionEventFrame(std::int32_t event, std::string_view sessionID, ByteView jsonPayload) {
  return eventFrame(event, &sessionID, jsonPayload);
}

Bytes sessionEventFrame(std::int32_t event, std::string_view sessionID, std::string_view jsonPayload) {
  return eventFrame(event, &sessionID, asBytes(jsonPayload));
}

base::Result<ttsResponse> parseTTSFrame(ByteView data) {
  const std::size_t len = data.size();
  if (len < 4) return base::fail(fmt::format("帧过短 {}", len));
  const std::size_t headerSize = static_cast<std::size_t>(data[0] & 0x0F) * 4;
  if (len < headerSize) return base::fail("头长越界");

  ttsResponse r;
  r.MsgType = static_cast<std::uint8_t>(data[1] >> 4);
  const std::uint8_t flags = data[1] & 0x0F;
  const std::uint8_t comp = data[2] & 0x0F;
  // Offsets grow by at most 4 + INT32_MAX per field, so size_t never wraps.
  std::size_t off = headerSize;

  if (r.MsgType == ttsServerErr) {
    if (len < off + 8) return base::fail("错误帧过短");
    r.Code = be32(data, off);
    const std::uint32_t size = be32(data, off + 4);
    const ByteView p = tailView(data, off + 8, size);
    r.Payload.assign(p.begin(), p.end());
    return r;
  }

  if (flags & ttsFlagNegSeq) off += 4;
  if (flags & ttsFlagWithEvent) {
    if (len < off + 4) return base::fail("事件号越界");
    r.Event = static_cast<std::int32_t>(be32(data, off));
    off += 4;
  }
  if (len >= off + 4) {
    const auto n = static_cast<std::int32_t>(be32(data, off));
    if (n > 0 && off + 4 + static_cast<std::size_t>(n) <= len) {
      off += 4 + static_cast<std::size_t>(n);
    } else {
      off += 4;
    }
  }
  if (len < off + 4) return r;

  const std::uint32_t size = be32(data, off);
  const ByteView p = tailView(data, off + 4, size);
  r.IsAudio = r.Event == evTTSResponse || r.MsgType == ttsServerAck;
  if (comp == ttsCompGzip && !p.empty()) {
    auto inflated = gunzip(p);
    if (inflated) {
      r.Payload = std::move(*inflated);
      return r;
    }
    if (inflated.error().is(errInflatedTooLarge())) return base::fail(inflated.error());
  }
  r.Payload.assign(p.begin(), p.end());
  return r;
}

Bytes clampTail(ByteView data, std::size_t off, std::uint32_t sz) {
  const ByteView p = tailView(data, off, sz);
  return Bytes(p.begin(), p.end());
}

Bytes gzipBytes(ByteView b) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return {};
  }
  Bytes out;
  // deflateBound covers the whole member (gzip header and trailer included)
  // when all input is given in one call, which is the common case.
  out.resize(deflateBound(&zs, static_cast<uLong>(std::min(b.size(), kMaxChunk))));
  const std::uint8_t* in = b.data();
  std::size_t left = b.size();
  int rc = Z_OK;
  do {
    if (zs.avail_in == 0 && left > 0) {
      const std::size_t chunk = std::min(left, kMaxChunk);
      zs.next_in = const_cast<Bytef*>(in);
      zs.avail_in = static_cast<uInt>(chunk);
      in += chunk;
      left -= chunk;
    }
    if (zs.total_out == out.size()) out.resize(out.size() * 2 + 64);
    const std::size_t room = std::min(out.size() - zs.total_out, kMaxChunk);
    zs.next_out = out.data() + zs.total_out;
    zs.avail_out = static_cast<uInt>(room);
    rc = deflate(&zs, left == 0 ? Z_FINISH : Z_NO_FLUSH);
  } while (rc == Z_OK || rc == Z_BUF_ERROR);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

Bytes gzipBytes(std::string_view b) { return gzipBytes(asBytes(b)); }

const base::Error& errInflatedTooLarge() {
  static const base::Error e("解压后超出上限");
  return e;
}

namespace {

// One inflation: the zlib state, ended on every way out, and the input,
// handed to zlib in chunks of at most kMaxChunk bytes.
class Inflater {
 public:
  explicit Inflater(ByteView in) : in_(in.data()), left_(in.size()) {}
  ~Inflater() {
    if (ready_) inflateEnd(&zs_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // For gzip members (window bits 31); false when zlib cannot start.
  bool init() {
    ready_ = inflateInit2(&zs_, 31) == Z_OK;
    return ready_;
  }
  // Hands zlib the next chunk.
  void feed() {
    const std::size_t chunk = std::min(left_, kMaxChunk);
    zs_.next_in = const_cast<Bytef*>(in_);
    zs_.avail_in = static_cast<uInt>(chunk);
    in_ += chunk;
    left_ -= chunk;
  }
  // Hands zlib the next chunk once it has taken the last one; false when it
  // has not, or no input is left.
  bool feedIfDrained() {
    if (zs_.avail_in != 0 || left_ == 0) return false;
    feed();
    return true;
  }
  z_stream& zs() { return zs_; }

 private:
  z_stream zs_{};
  bool ready_ = false;
  const std::uint8_t* in_;
  std::size_t left_;
};

// What follows one inflate() call that returned `rc`: true once the whole
// input is inflated, false to go on, or the error.
base::Result<bool> afterInflate(Inflater& inf, int rc) {
  z_stream& zs = inf.zs();
  switch (rc) {
    case Z_STREAM_END:
      inf.feedIfDrained();
      if (zs.avail_in == 0) return true;  // the whole input was used: done
      // More bytes follow the member: they must be another member.
      if (inflateReset(&zs) != Z_OK) return base::fail("gzip 解压失败: 重置失败");
      return false;
    case Z_OK: inf.feedIfDrained(); return false;
    case Z_BUF_ERROR:
      // No progress possible: either the output is full (grow and retry) or
      // the input ran out before the member ended.
      if (zs.avail_out == 0 || inf.feedIfDrained()) return false;
      return base::fail("gzip 解压失败: 数据不完整");
    default: return base::fail(gzipError(zs, rc));
  }
}

}  // namespace

base::Result<Bytes> gunzip(ByteView b, std::size_t max) {
  if (b.empty()) return base::fail("gzip 解压失败: 数据为空");
  Inflater inf(b);
  if (!inf.init()) return base::fail("gzip 解压失败: 初始化失败");

  // The buffer grows to max + 1 bytes at most: one byte past the limit
  // tells a payload of exactly max bytes from a longer one.
  const std::size_t room = max < SIZE_MAX ? max + 1 : max;
  Bytes out;
  // Start small: a hostile header must not make us reserve much up front.
  out.resize(std::min({std::max<std::size_t>(b.size() * 4, 256), std::size_t{64} * 1024, room}));
  std::size_t produced = 0;
  inf.feed();
  z_stream& zs = inf.zs();
  for (;;) {
    // Doubling, except that a step that would reach the limit goes to max + 1
    // at once (no 16 MiB step followed by a copy into 16 MiB + 1).
    if (produced == out.size()) out.resize(out.size() >= room / 2 ? room : out.size() * 2);
    const std::size_t avail = std::min(out.size() - produced, kMaxChunk);
    zs.next_out = out.data() + produced;
    zs.avail_out = static_cast<uInt>(avail);
    const int rc = inflate(&zs, Z_NO_FLUSH);
    produced += avail - zs.avail_out;
    if (produced > max) {
      return base::fail(base::Error::wrap(fmt::format("gzip 解压失败（上限 {} 字节）: ", max), errInflatedTooLarge()));
    }
    auto done = afterInflate(inf, rc);
    if (!done) return base::fail(done.error());
    if (*done) break;
  }
  out.resize(produced);
  return out;
}

}  // namespace voice
