// parseASRResult and extractText on arbitrary payloads, and the two read
// against each other: a "result" value inside a response yields the same
// transcript as that value on its own; lenientJSON leaves valid JSON alone.
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_check.h"
#include "internal/voice/asr.h"

namespace {

using nlohmann::json;

// FUZZ_SKIP_KNOWN=1 passes over inputs with a NUL byte, so that a long run
// explores the rest while the NUL finding is open.
bool skipKnownNul = false;

void checkParsed(const voice::ParsedASR& p) { FUZZ_CHECK(p.ok == (!p.text.empty() || p.final)); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* v = std::getenv("FUZZ_SKIP_KNOWN");
  skipKnownNul = v != nullptr && std::string_view(v) == "1";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = fuzzcheck::asText({data, size});

  const voice::ParsedASR direct = voice::parseASRResult(in);
  checkParsed(direct);
  // The reader is lenient: broken text and out-of-range numbers are first
  // made valid by lenientJSON, which leaves valid JSON as it is.
  const std::string fixed = voice::lenientJSON(in);
  // (The JSON library stops reading at a NUL after a value; see below.)
  if (in.find('\0') == std::string_view::npos && json::accept(in)) FUZZ_CHECK(fixed == in);
  if (!json::accept(fixed)) FUZZ_CHECK(!direct.ok && direct.text.empty() && !direct.final);

  const std::string text = voice::extractText(in);

  // A raw NUL byte can appear nowhere in JSON text, so such a payload is
  // invalid whatever precedes it (the JSON library stops reading at a NUL, so
  // it is checked here on its own).
  if (in.find('\0') != std::string_view::npos) {
    if (skipKnownNul) return 0;
    FUZZ_CHECK(!direct.ok && direct.text.empty() && !direct.final);
    FUZZ_CHECK(text.empty());
    return 0;
  }

  // The rest needs the input to be one JSON value that can sit inside an
  // object (the parser skips a byte-order mark only at the very start).
  if (!json::accept(fixed)) {
    FUZZ_CHECK(text.empty());
    return 0;
  }
  if (in.starts_with("\xEF\xBB\xBF")) return 0;
  const json value = json::parse(fixed);
  if (value.is_string()) FUZZ_CHECK(text == value.get<std::string>());

  const std::string finalDoc = std::string(R"({"type":"final","result":)") + std::string(in) + "}";
  const voice::ParsedASR fin = voice::parseASRResult(finalDoc);
  checkParsed(fin);
  FUZZ_CHECK(fin.final && fin.ok);
  FUZZ_CHECK(fin.text == text);

  const std::string partialDoc = std::string(R"({"type":"partial","result":)") + std::string(in) + "}";
  const voice::ParsedASR part = voice::parseASRResult(partialDoc);
  checkParsed(part);
  FUZZ_CHECK(!part.final);
  FUZZ_CHECK(part.text == text);

  // A type that is not a string makes the whole response unusable.
  const std::string badType = std::string(R"({"type":1,"result":)") + std::string(in) + "}";
  const voice::ParsedASR bad = voice::parseASRResult(badType);
  FUZZ_CHECK(!bad.ok && !bad.final);
  return 0;
}
