// The probe report in-process: both formats of one report, and the cleaning
// of texts.
#include "cmd/quellet/report.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/build_info.h"
#include "cmd/quellet/file_output.h"
#include "cmd/quellet/report_json.h"
#include "cmd/quellet/report_prom.h"
#include "cmd/quellet/report_testutil.h"

namespace quellet {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

// Planted in the sentence and the error text, so that a leak into either format shows up and its
// place can be checked for ***.
constexpr const char* kSecret = "sk-secret-0123";
const std::string kFFFD = "\xEF\xBF\xBD";

class ReportFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the XXXXXX in place and creates the directory, so the template has to be
    // a writable array and not a pointer to a literal.
    char tmpl[] = "/tmp/quellet-report-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// A failed synthesis whose error is hostile: controls, quotes, a backslash,
// invalid UTF-8 and the API key.
Report failedSynthesis() {
  Report r;
  // 1700000000250 ms must come back as 2023-11-14T22:13:20.250Z in JSON and as 1700000000.25 in
  // the gauge. The quarter second is exact in a double, so equality is a fair test of the
  // fraction.
  r.start = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000250));
  r.host = "probe-1";
  r.service = "127.0.0.1:8443";
  r.sentence = std::string("说\"你好\"\\ ") + kSecret;
  r.exitStatus = 1;
  // Only the synthesis stage is filled in. Recognition keeps its defaults, which is what the "not
  // run" expectations rest on.
  r.tts.ran = true;
  r.tts.connectSeconds = 0.012;
  r.tts.firstAudioSeconds = 0.02;
  r.tts.totalSeconds = 0.5;
  r.tts.audioBytes = 48001;
  r.tts.audioSeconds = 1.0;
  r.tts.realTimeFactor = 0.5;
  // The ESC, the carriage return and the lone 0xFF are where the formats differ: JSON can escape
  // the two controls, the exposition format cannot, and 0xFF is invalid UTF-8 for both.
  r.tts.error = std::string("火山 TTS 错误 code=1: bad\n\x1b[31mkey=") + kSecret + "\r\"q\" \\ \xff";
  return r;
}

TEST_F(ReportFiles, BothFormatsHoldTheFiguresWithTextsCleanedAndEscaped) {
  const Report r = failedSynthesis();
  const std::string jsonText = renderJSON(r, kSecret), promText = renderProm(r, kSecret);
  for (const std::string* text : {&jsonText, &promText}) {
    EXPECT_THAT(*text, Not(HasSubstr(kSecret)));
    // This holds for JSON although its error text keeps the ESC and the CR: in the raw document
    // they stand as escape sequences, not as bytes.
    EXPECT_THAT(*text, Not(HasSubstr("\x1b")));
    EXPECT_THAT(*text, Not(HasSubstr("\r")));
  }

  // JSON: the texts come back as reportText made them; a stage that did not
  // run has no figure at all.
  const auto j = nlohmann::json::parse(jsonText);
  // j is const, and the const operator[] requires the key to exist, so the fields read here must
  // be present in the document, including "cer", which is there as null.
  EXPECT_EQ(j["start_time"], "2023-11-14T22:13:20.250Z");
  EXPECT_EQ(j["version"], std::string(base::buildVersion()));
  EXPECT_EQ(j["sentence"], "说\"你好\"\\ ***");
  EXPECT_EQ(j["success"], false);
  EXPECT_EQ(j["exit_status"], 1);
  // After parsing, the controls are back unchanged; just the key and the invalid byte have been
  // replaced.
  const std::string cleanedError = "火山 TTS 错误 code=1: bad\n\x1b[31mkey=***\r\"q\" \\ " + kFFFD;
  EXPECT_EQ(j["tts"]["error"], cleanedError);
  EXPECT_EQ(j["tts"]["success"], false);
  EXPECT_EQ(j["tts"]["audio_bytes"], 48001);
  EXPECT_EQ(j["tts"]["finished_normally"], false);
  // Comparing the whole object also catches a stray figure or a null that a check of "ran" alone
  // would let through.
  EXPECT_EQ(j["asr"], nlohmann::json::parse(R"({"ran": false})"));
  EXPECT_TRUE(j["cer"].is_null());

  // The exposition format, through a real parser.
  const std::string path = (dir_ / "r.prom").string();
  ASSERT_TRUE(writeFileAtomically(path, promText));
  const auto samples = testutil::parseProm(path);
  ASSERT_FALSE(samples.empty());
  std::map<std::string, double> value;  // family{stage}
  for (const auto& s : samples) {
    EXPECT_EQ(s.type, "gauge") << s.family;
    EXPECT_FALSE(s.help.empty()) << s.family;
    EXPECT_THAT(s.family, ::testing::StartsWith("quellet_"));
    auto stage = s.labels.find("stage");
    // The stage becomes part of the key, as in quellet_stage_ran{tts}, because the samples of both
    // stages share a family and would otherwise overwrite each other in the map.
    value[s.family + (stage == s.labels.end() ? "" : "{" + stage->second + "}")] = s.value;
    if (s.family == "quellet_info") {
      EXPECT_EQ(s.labels.at("sentence"), "说\"你好\"\\ ***");
      EXPECT_EQ(s.labels.at("host"), "probe-1");
    }
    if (s.family == "quellet_build_info") {
      // The whole label map is compared, so an additional label fails too.
      EXPECT_EQ(s.labels, (std::map<std::string, std::string>{{"version", std::string(base::buildVersion())},
                                                              {"commit", std::string(base::buildCommit())}}));
    }
    if (s.family == "quellet_stage_error_info") {
      // Line feed escaped and read back; the controls the format cannot
      // escape replaced.
      EXPECT_EQ(s.labels.at("error"),
                "火山 TTS 错误 code=1: bad\n" + kFFFD + "[31mkey=***" + kFFFD + "\"q\" \\ " + kFFFD);
      EXPECT_EQ(s.labels.at("stage"), "tts");
    }
  }
  // Values are compared exactly, so the renderer has to write enough digits for a figure such as
  // 0.012 to parse back to the same double.
  const std::map<std::string, double> want = {
      {"quellet_start_time_seconds", 1700000000.25},
      {"quellet_info", 1},
      {"quellet_build_info", 1},
      {"quellet_success", 0},
      {"quellet_exit_status", 1},
      {"quellet_stage_ran{tts}", 1},
      {"quellet_stage_ran{asr}", 0},
      {"quellet_stage_success{tts}", 0},
      {"quellet_stage_connect_seconds{tts}", 0.012},
      {"quellet_stage_total_seconds{tts}", 0.5},
      {"quellet_stage_error_info{tts}", 1},
      {"quellet_tts_first_audio_seconds", 0.02},
      {"quellet_tts_audio_bytes", 48001},
      {"quellet_tts_audio_seconds", 1.0},
      {"quellet_tts_real_time_factor", 0.5},
      {"quellet_tts_finished_normally", 0},
  };
  EXPECT_EQ(value, want);  // nothing of recognition or the CER but "not run"
}

TEST(ReportText, RedactsRepairsAndCuts) {
  const std::string longAscii(kReportTextMaxBytes + 10, 'a');
  // Filled with a three-byte character until another would pass the limit plus 30, so it ends more
  // than 27 bytes over the limit and has to be cut.
  std::string chinese;
  while (chinese.size() + 3 <= kReportTextMaxBytes + 30) chinese += "伞";
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // In the third case 0xC3 opens a two-byte sequence but "(" cannot continue it, so the lead byte
  // alone is replaced and "(" survives. In the last, limit - 3 letters plus the three-byte
  // ellipsis fill the limit exactly.
  const Case cases[] = {
      {"plain", "北京 ok", "北京 ok"},
      {"every occurrence of the key", std::string(kSecret) + "/" + kSecret, "***/***"},
      {"invalid bytes one by one", "a\xff\xc3(", "a" + kFFFD + kFFFD + "("},
      {"at the limit: kept whole", std::string(kReportTextMaxBytes, 'b'), std::string(kReportTextMaxBytes, 'b')},
      {"over the limit: cut, then the ellipsis", longAscii, std::string(kReportTextMaxBytes - 3, 'a') + "\xE2\x80\xA6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reportText(c.in, kSecret), c.want);
  }
  // Cut at a character boundary, within the limit.
  const std::string cut = reportText(chinese, kSecret);
  // Not an equality: once the ellipsis has its three bytes, whole characters may not fill the
  // rest.
  EXPECT_LE(cut.size(), kReportTextMaxBytes);
  EXPECT_EQ(cut.substr(cut.size() - 3), "\xE2\x80\xA6");
  EXPECT_EQ((cut.size() - 3) % 3, 0u);
  EXPECT_EQ(cut.substr(0, cut.size() - 3), chinese.substr(0, cut.size() - 3));
  // Without a key nothing is redacted.
  EXPECT_EQ(reportText("***x", ""), "***x");
}

}  // namespace
}  // namespace quellet
