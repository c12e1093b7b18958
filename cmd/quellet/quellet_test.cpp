// quellet end to end: the tool as a child process against the local speech
// service (synthesis and recognition over TLS), each run in its own empty
// working directory.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/build_info.h"
#include "base/cli.h"
#include "cmd/quellet/check.h"
#include "cmd/quellet/file_output.h"
#include "cmd/quellet/report_testutil.h"
#include "internal/voice/config.h"
#include "tests/proc/child.h"
#include "tests/speech/asr_service.h"
#include "tests/speech/speech_server.h"
#include "tests/speech/tts_service.h"

namespace quellet {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace asr = speechtest::asr;
using Bytes = std::vector<std::uint8_t>;
using testutil::Figures;
using testutil::promForm;
using testutil::readJSONReport;
using testutil::readReport;

constexpr const char* kSentence = "北京今天的天气怎么样，需要带伞吗。";

std::string readFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

std::set<std::string> entries(const std::filesystem::path& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

using proctest::kSanitized;

// The one child of process `pid` (from /proc), or -1.
pid_t onlyChildOf(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  long child = -1;
  if (!(f >> child)) return -1;
  return static_cast<pid_t>(child);
}

struct RunResult {
  int status = -1;
  std::string out, err;
};

class Quellet : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quellet-run-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    work_ = root_ / "work";
    std::filesystem::create_directory(work_);
    speechtest::trustTestCA();
  }
  void TearDown() override {
    server_.reset();
    std::filesystem::remove_all(root_);
  }

  void serve(speechtest::TTSScript tts, speechtest::ASRScript asrScript,
             speechtest::CertKind cert = speechtest::CertKind::Localhost) {
    server_ = std::make_unique<speechtest::SpeechServer>(cert);
    speechtest::addTTSService(*server_, tts);
    speechtest::addASRService(*server_, std::move(asrScript));
    ASSERT_TRUE(server_->start());
  }

  // The credentials of a complete configuration.
  static std::map<std::string, std::string> fullEnv() {
    return {{"VOLC_API_KEY", "sk-process-key"},
            {"VOLC_ASR_RESOURCE_ID", "volc.bigasr.sauc"},
            {"VOLC_TTS_RESOURCE_ID", "volc.tts.default"},
            {"VOLC_TTS_VOICE", "zh_female_demo"}};
  }

  // Runs quellet in work_ with exactly `vars` (plus the service's host, its
  // CA and any sanitizer options) as its environment.
  RunResult run(const std::map<std::string, std::string>& vars, const std::vector<std::string>& args = {}) {
    proctest::Vars env = vars;
    if (server_) env["VOLC_SPEECH_HOST"] = server_->hostPort();
    env["SSL_CERT_FILE"] = speechtest::testCerts().caFile;
    std::vector<std::string> argv = {QUELLET_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    proctest::Child child(argv, proctest::freshEnv(env), work_.string());
    RunResult r;
    if (!child.started()) {
      ADD_FAILURE() << "spawn failed";
      return r;
    }
    // A generous bound: a run that hangs fails instead of stalling the suite.
    const proctest::Status s = child.wait(60s);
    if (s.timedOut) ADD_FAILURE() << "quellet did not finish";
    r.status = s.code;
    r.out = child.out();
    r.err = child.err();
    return r;
  }

  std::shared_ptr<const speechtest::ConnRecord> connectionTo(const std::string& path) const {
    for (const auto& c : server_->connections()) {
      if (c->path() == path) return c;
    }
    return nullptr;
  }

  std::filesystem::path root_, work_;
  std::unique_ptr<speechtest::SpeechServer> server_;
};

const std::string kLine1 =
    "配置：ASR-resource=\"volc.bigasr.sauc\"  TTS-resource=\"volc.tts.default\"  音色=\"zh_female_demo\"\n";
const std::string kLine2 = std::string("\n[TTS] 合成：\"") + kSentence + "\"\n";
const std::string kLine3For48000 = "[TTS] ✅ 收到音频 48000 字节（PCM 24k 单声道，1.0 秒）\n";
const std::string kLine4a = "[TTS] 已存 out_tts.wav —— 可 `afplay out_tts.wav` 试听\n";
const std::string kLine5aFor32000 = "\n[ASR] 把合成音频降采样到 16k（32000 字节）喂识别…\n";
const std::string kLine7 = "\n🎉 若转写与原句大致一致，说明 ASR + TTS 两套协议都已被真火山验证通过。\n";

TEST_F(Quellet, NormalRunPrintsEveryLineWritesTheWAVAndPacesTheAudio) {
  // 24 chunks of 1,000 samples: 48,000 bytes at 24 kHz, one second.
  serve({.chunks = 24}, speechtest::asrDemoScript());
  RunResult r = run(fullEnv());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, kLine1 + kLine2 + kLine3For48000 + kLine4a + kLine5aFor32000 + "[ASR] ✅ 转写结果：\"" + kSentence +
                       "\"\n" + kLine7);

  // The file: the header and the synthesised audio unchanged.
  std::string want;
  for (auto b : wavHeader(48000, 24000)) want.push_back(static_cast<char>(b));
  for (const auto& chunk : speechtest::synthesise(kSentence, 24)) want.append(chunk.begin(), chunk.end());
  EXPECT_EQ(readFile(work_ / "out_tts.wav"), want);

  // The recognition side: request for uid "quellet", 10 packets of 3,200
  // bytes 80 ms apart, then the last packet about 800 ms after the first.
  auto rec = connectionTo(speechtest::kASRPath);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->header("Authorization"), "Bearer sk-process-key");
  EXPECT_EQ(rec->header("X-Api-Resource-Id"), "volc.bigasr.sauc");
  auto frames = rec->frames();
  ASSERT_EQ(frames.size(), 12u);
  EXPECT_THAT(std::string(frames[0].data.begin(), frames[0].data.end()), HasSubstr(R"({"user":{"uid":"quellet"})"));
  for (int k = 1; k <= 10; ++k) {
    SCOPED_TRACE(k);
    ASSERT_EQ(frames[k].data.size(), 8u + 3200u);
    EXPECT_EQ(frames[k].data[1], 0x20);
    // Paced: chunk k goes out no sooner than (k-1) x 80 ms after the first
    // (with slack for a first chunk that arrived late).
    EXPECT_GE(frames[k].at - frames[1].at, (k - 1) * 80ms - 50ms);
  }
  EXPECT_EQ(frames[11].data, (Bytes{0x11, 0x22, 0, 0, 0, 0, 0, 0}));
  const auto finishAfter = frames[11].at - frames[1].at;
  EXPECT_GE(finishAfter, 750ms);
  EXPECT_LE(finishAfter, 3000ms);
}

// A run without part of its configuration, with a sentence given, or with a
// failure on the way: each ends with its exact output and status, connects
// to no more of the service than it needs and leaves only what it wrote.
TEST_F(Quellet, RunsEndWithTheirLinesAndStatus) {
  using E = speechtest::TTSScript::End;
  const std::string lineWithoutASR =
      "配置：ASR-resource=\"\"  TTS-resource=\"volc.tts.default\"  音色=\"zh_female_demo\"\n";
  const std::string line3For4000 = "[TTS] ✅ 收到音频 4000 字节（PCM 24k 单声道，0.1 秒）\n";
  const std::string skipped = "\n[ASR] 跳过（未配 ASR resource-id）\n";
  const std::string done = std::string("[ASR] ✅ 转写结果：\"") + kSentence + "\"\n";
  const std::string ttsPath = speechtest::kTTSPath, asrPath = speechtest::kASRPath;
  struct Case {
    const char* name;
    speechtest::TTSScript tts;
    speechtest::ASRScript asr;
    proctest::Vars env;              // replaces these variables of fullEnv()
    std::vector<std::string> unset;  // removes these from it
    std::vector<std::string> args;
    int status;
    std::string out, err;            // the whole of standard output and of standard error
    std::vector<std::string> paths;  // the service's paths connected to, in order; none: not even a TCP connection
    std::set<std::string> workHas;   // the working directory afterwards
    // Before the run: sets up the working directory.
    std::function<void(const std::filesystem::path&)> prepare;
  };
  const speechtest::ASRScript demo = speechtest::asrDemoScript();
  const Case cases[] = {
      {"without the API key: only the fatal line",
       {},
       demo,
       {},
       {"VOLC_API_KEY"},
       {},
       1,
       "",
       "❌ 缺 VOLC_API_KEY（见文件头用法）\n"},
      {"without the synthesis resource: the header lines, then the fatal line",
       {},
       demo,
       {{"VOLC_TTS_RESOURCE_ID", ""}},
       {},
       {},
       1,
       "配置：ASR-resource=\"volc.bigasr.sauc\"  TTS-resource=\"\"  音色=\"zh_female_demo\"\n" + kLine2,
       "❌ TTS 失败：TTS 未配置\n"},
      {"without the voice: the header lines, then the fatal line",
       {},
       demo,
       {{"VOLC_TTS_VOICE", ""}},
       {},
       {},
       1,
       "配置：ASR-resource=\"volc.bigasr.sauc\"  TTS-resource=\"volc.tts.default\"  音色=\"\"\n" + kLine2,
       "❌ TTS 失败：TTS 未配置\n"},
      {"without the recognition resource: recognition skipped",
       {.chunks = 24},
       demo,
       {},
       {"VOLC_ASR_RESOURCE_ID"},
       {},
       0,
       lineWithoutASR + kLine2 + kLine3For48000 + kLine4a + skipped,
       "",
       {ttsPath},
       {"out_tts.wav"}},
      // The sentence comes from the first non-empty argument.
      {"no argument: the built-in sentence",
       {.chunks = 2},
       demo,
       {},
       {"VOLC_ASR_RESOURCE_ID"},
       {},
       0,
       lineWithoutASR + kLine2 + line3For4000 + kLine4a + skipped,
       "",
       {ttsPath},
       {"out_tts.wav"}},
      {"an empty argument: the built-in sentence",
       {.chunks = 2},
       demo,
       {},
       {"VOLC_ASR_RESOURCE_ID"},
       {""},
       0,
       lineWithoutASR + kLine2 + line3For4000 + kLine4a + skipped,
       "",
       {ttsPath},
       {"out_tts.wav"}},
      {"the first argument, quoted; the others ignored",
       {.chunks = 2},
       demo,
       {},
       {"VOLC_ASR_RESOURCE_ID"},
       {"说\"你好\"\t", "ignored"},
       0,
       lineWithoutASR + "\n[TTS] 合成：\"说\\\"你好\\\"\\t\"\n" + line3For4000 + kLine4a + skipped,
       "",
       {ttsPath},
       {"out_tts.wav"}},
      {"out_tts.wav cannot be written: output 4b, and recognition still runs",
       {.chunks = 24},
       demo,
       {},
       {},
       {},
       0,
       kLine1 + kLine2 + kLine3For48000 + "[TTS] ⚠️ 存 WAV 失败：open out_tts.wav: Is a directory\n" +
           kLine5aFor32000 + done + kLine7,
       "",
       {ttsPath, asrPath},
       {"out_tts.wav"},
       [](const std::filesystem::path& dir) { std::filesystem::create_directory(dir / "out_tts.wav"); }},
      {"a recognition error before any text is fatal",
       {.chunks = 24},
       {asr::request(), asr::audio(2), asr::error(" quota exceeded\n"), asr::silent()},
       {},
       {},
       {},
       1,
       kLine1 + kLine2 + kLine3For48000 + kLine4a + kLine5aFor32000,
       "❌ ASR 失败：火山 ASR 错误: quota exceeded\n",
       {ttsPath, asrPath},
       {"out_tts.wav"}},
      {"a failed synthesis session is fatal",
       {.end = E::SessionFailed, .errorText = "voice not found"},
       demo,
       {},
       {},
       {},
       1,
       kLine1 + kLine2,
       "❌ TTS 失败：火山 TTS 会话失败: voice not found\n",
       {ttsPath}},
      {"a synthesis that finishes without audio is fatal",
       {.chunks = -1},
       demo,
       {},
       {},
       {},
       1,
       kLine1 + kLine2,
       "❌ TTS 失败：没收到任何音频（检查音色/resource-id/payload 键名）\n",
       {ttsPath}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.tts, c.asr);
    auto env = fullEnv();
    for (const auto& [k, v] : c.env) env[k] = v;
    for (const auto& u : c.unset) env.erase(u);
    if (c.prepare) c.prepare(work_);
    RunResult r = run(env, c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    std::vector<std::string> paths;
    for (const auto& rec : server_->connections()) paths.push_back(rec->path());
    EXPECT_EQ(paths, c.paths);
    if (c.paths.empty()) {
      EXPECT_EQ(server_->accepted(), 0u);
    }
    EXPECT_EQ(entries(work_), c.workHas);
    std::filesystem::remove_all(work_);
    std::filesystem::create_directory(work_);
    server_.reset();
  }
}

// The options come before everything else: --help, --version and a usage
// error read no environment, connect nowhere and write no file, also with
// an empty environment.
TEST_F(Quellet, OptionsAnswerWithoutTouchingAnything) {
  serve({.chunks = 2}, speechtest::asrDemoScript());  // the listener that must see no connection
  const std::string usageTail = "（用法见 quellet --help）\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;  // out: a prefix
  };
  const Case cases[] = {
      {{"-h"}, 0, "用法：quellet [选项] [--] [句子]\n", ""},
      {{"--help"}, 0, "用法：quellet [选项] [--] [句子]\n", ""},
      {{"--he"}, 0, "用法：quellet [选项] [--] [句子]\n", ""},  // a unique prefix
      {{"-o", "x.wav", "-h"}, 0, "用法：quellet", ""},
      {{"-V"}, 0, base::versionLine("quellet"), ""},
      {{"--version", "sentence"}, 0, base::versionLine("quellet"), ""},
      {{"--bogus"}, 2, "", "quellet: 未知选项 \"--bogus\"" + usageTail},
      {{"-x"}, 2, "", "quellet: 未知选项 \"-x\"" + usageTail},
      {{"-5 度"}, 2, "", "quellet: 未知选项 \"-5\"" + usageTail},
      {{"--\x1b[2J"}, 2, "", "quellet: 未知选项 \"--\\x1b[2J\"" + usageTail},
      {{"-o"}, 2, "", "quellet: 选项 \"-o\" 缺少参数" + usageTail},
      {{"--wav"}, 2, "", "quellet: 选项 \"--wav\" 缺少参数" + usageTail},
      {{"--wav="}, 2, "", "quellet: 选项 \"--wav=\" 的路径为空" + usageTail},
      {{"--help=1"}, 2, "", "quellet: 选项 \"--help=1\" 不带参数" + usageTail},
      {{"--no-wav=1"}, 2, "", "quellet: 选项 \"--no-wav=1\" 不带参数" + usageTail},
      {{"-o", "a.wav", "--no-wav"}, 2, "", "quellet: -o/--wav 与 --no-wav 不能同用" + usageTail},
  };
  for (const Case& c : cases) {
    for (const bool withEnv : {false, true}) {
      SCOPED_TRACE(c.args[0] + (withEnv ? " with the full environment" : " with an empty environment"));
      proctest::Vars vars;
      if (withEnv) {
        vars = fullEnv();
        vars["VOLC_SPEECH_HOST"] = server_->hostPort();
        vars["SSL_CERT_FILE"] = speechtest::testCerts().caFile;
        vars["QUELLET_REPORT"] = (work_ / "r.json").string();
      }
      std::vector<std::string> argv = {QUELLET_BIN};
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      const std::string peakFile = (root_ / "peak").string();
      // 1 GiB of address space, where the sanitizers' own reservations
      // allow a bound.
      proctest::Child child(proctest::measured(argv, peakFile, kSanitized ? 0 : 1LL << 30), proctest::freshEnv(vars),
                            work_.string());
      ASSERT_TRUE(child.started());
      const proctest::Status st = child.wait(30s);
      EXPECT_FALSE(st.timedOut);
      EXPECT_EQ(st.code, c.status);
      EXPECT_THAT(child.out(), ::testing::StartsWith(c.out));
      if (c.status != 0) {
        EXPECT_EQ(child.out(), "");
      }
      EXPECT_EQ(child.err(), c.err);
      EXPECT_GT(proctest::peakKiB(peakFile), 0);
      EXPECT_TRUE(std::filesystem::is_empty(work_));
      EXPECT_EQ(server_->accepted(), 0u);
    }
  }
  // The usage text names what an operator needs.
  RunResult help = run({}, {"--help"});
  for (const char* needed :
       {"-o, --wav PATH", "--no-wav", "-V, --version", "VOLC_API_KEY", "VOLC_TTS_RESOURCE_ID", "VOLC_TTS_VOICE",
        "VOLC_ASR_RESOURCE_ID", "VOLC_SPEECH_HOST", "QUELLET_REPORT", "退出状态", "2  用法错误", "man quellet"}) {
    EXPECT_THAT(help.out, HasSubstr(needed));
  }
}

// -o/--wav puts the WAV elsewhere and output 4a names it; --no-wav writes
// none and prints no line 4.
TEST_F(Quellet, WAVOptionsChooseWhereTheAudioGoes) {
  serve({.chunks = 24}, speechtest::asrDemoScript());
  struct Case {
    std::vector<std::string> args;
    std::string line4;
    std::set<std::string> rootHas, workHas;
  };
  const Case cases[] = {
      {{"-o", "../alt.wav"}, "[TTS] 已存 ../alt.wav —— 可 `afplay ../alt.wav` 试听\n", {"alt.wav", "work"}, {}},
      {{"--wav=here.wav", kSentence}, "[TTS] 已存 here.wav —— 可 `afplay here.wav` 试听\n", {"work"}, {"here.wav"}},
      {{"--no-wav"}, "", {"work"}, {}},
      {{"--", "-5 度"}, kLine4a, {"work"}, {"out_tts.wav"}},
  };
  auto env = fullEnv();
  env.erase("VOLC_ASR_RESOURCE_ID");  // the synthesis half is enough here
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    RunResult r = run(env, c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const bool dash = c.args.back() == "-5 度";
    EXPECT_EQ(
        r.out,
        "配置：ASR-resource=\"\"  TTS-resource=\"volc.tts.default\"  音色=\"zh_female_demo\"\n" +
            (dash ? std::string("\n[TTS] 合成：\"-5 度\"\n[TTS] ✅ 收到音频 48000 字节（PCM 24k 单声道，1.0 秒）\n")
                  : kLine2 + kLine3For48000) +
            c.line4 + "\n[ASR] 跳过（未配 ASR resource-id）\n");
    EXPECT_EQ(entries(root_), c.rootHas);
    EXPECT_EQ(entries(work_), c.workHas);
    for (const auto& name : c.rootHas) {
      if (name != "work") {
        EXPECT_EQ(readFile(root_ / name).substr(0, 4), "RIFF");
        std::filesystem::remove(root_ / name);
      }
    }
    for (const auto& name : c.workHas) std::filesystem::remove(work_ / name);
  }
}

// ---- The probe report (QUELLET_REPORT) ----

std::string thisHost() {
  char buf[256] = {};
  ::gethostname(buf, sizeof buf - 1);
  return buf;
}

const std::string kNormalRunOut =
    kLine1 + kLine2 + kLine3For48000 + kLine4a + kLine5aFor32000 + "[ASR] ✅ 转写结果：\"" + kSentence + "\"\n" + kLine7;

TEST_F(Quellet, ProbeReportOfANormalRunInBothFormats) {
  serve({.chunks = 24}, speechtest::asrDemoScript());
  // Without the variable: the same bytes as ever and no file but the WAV.
  RunResult plain = run(fullEnv());
  EXPECT_EQ(plain.out, kNormalRunOut);
  EXPECT_EQ(entries(work_), std::set<std::string>{"out_tts.wav"});

  std::set<std::string> keysOfFirst;
  for (const char* name : {"quellet.json", "quellet.prom"}) {
    SCOPED_TRACE(name);
    auto env = fullEnv();
    env["QUELLET_REPORT"] = (root_ / name).string();
    RunResult r = run(env);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, kNormalRunOut);
    EXPECT_EQ(entries(root_), (std::set<std::string>{"work", name}));  // no temporary file left

    const Figures f = readReport((root_ / name).string());
    auto num = [&f](const std::string& key) {
      auto it = f.num.find(key);
      if (it == f.num.end()) {
        ADD_FAILURE() << "no figure " << key;
        return -1.0;
      }
      return it->second;
    };
    EXPECT_EQ(num("success"), 1);
    EXPECT_EQ(num("exit_status"), 0);
    EXPECT_EQ(f.text.at("sentence"), kSentence);
    EXPECT_EQ(f.text.at("version"), base::buildVersion());
    EXPECT_EQ(f.text.at("host"), thisHost());
    EXPECT_EQ(f.text.at("service"), server_->hostPort());

    // Synthesis: 24 chunks of 1,000 samples, one second of audio.
    EXPECT_EQ(num("tts.ran"), 1);
    EXPECT_EQ(num("tts.success"), 1);
    EXPECT_EQ(num("tts.audio_bytes"), 48000);
    EXPECT_EQ(num("tts.audio_seconds"), 1.0);
    EXPECT_EQ(num("tts.finished_normally"), 1);
    EXPECT_GT(num("tts.connect_seconds"), 0);
    EXPECT_LE(num("tts.connect_seconds"), num("tts.first_audio_seconds"));
    EXPECT_LE(num("tts.first_audio_seconds"), num("tts.total_seconds"));
    EXPECT_LT(num("tts.total_seconds"), 30);
    EXPECT_NEAR(num("tts.real_time_factor"), num("tts.total_seconds") / 1.0, 1e-6);

    // Recognition: 32,000 bytes in 10 packets, each followed by an 80 ms
    // pause, so the stage lasts at least 800 ms.
    EXPECT_EQ(num("asr.ran"), 1);
    EXPECT_EQ(num("asr.success"), 1);
    EXPECT_EQ(num("asr.sent_bytes"), 32000);
    EXPECT_GT(num("asr.connect_seconds"), 0);
    EXPECT_LE(num("asr.connect_seconds"), num("asr.first_result_seconds"));
    EXPECT_LE(num("asr.first_result_seconds"), num("asr.total_seconds"));
    EXPECT_GE(num("asr.total_seconds"), 0.8);
    EXPECT_LT(num("asr.total_seconds"), 30);
    EXPECT_GE(num("asr.final_after_last_packet_seconds"), 0);
    EXPECT_LE(num("asr.final_after_last_packet_seconds"), num("asr.total_seconds") - 0.8);
    EXPECT_EQ(f.text.at("asr.transcript"), kSentence);

    // The exact transcript: no error; 15 code points count (the comma and
    // the full stop do not).
    EXPECT_EQ(num("cer.distance"), 0);
    EXPECT_EQ(num("cer.reference_length"), 15);
    EXPECT_EQ(num("cer.rate"), 0);
    EXPECT_FALSE(f.text.count("tts.error") || f.text.count("asr.error"));

    // Both formats hold the same figures.
    if (keysOfFirst.empty()) {
      keysOfFirst = f.keys();
    } else {
      EXPECT_EQ(f.keys(), keysOfFirst);
    }
    std::filesystem::remove(root_ / name);
  }
}

TEST_F(Quellet, ProbeReportScoresAChangedTranscript) {
  // One substitution (气 -> 汽), one insertion (雨), punctuation left out.
  const std::string heard = "北京今天的天汽怎么样需要带雨伞吗";
  serve({.chunks = 24}, {asr::request(), asr::audioEnd(), asr::partial("北京"), asr::final(heard), asr::silent()});
  auto env = fullEnv();
  env["QUELLET_REPORT"] = (root_ / "r.json").string();
  RunResult r = run(env);
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr("[ASR] ✅ 转写结果：\"" + heard + "\"\n"));
  const Figures f = readReport((root_ / "r.json").string());
  EXPECT_EQ(f.text.at("asr.transcript"), heard);
  EXPECT_EQ(f.num.at("cer.distance"), 2);
  EXPECT_EQ(f.num.at("cer.reference_length"), 15);
  EXPECT_DOUBLE_EQ(f.num.at("cer.rate"), 2.0 / 15);
}

TEST_F(Quellet, ProbeReportOfFailedAndPartialRuns) {
  struct Case {
    const char* name;
    speechtest::TTSScript tts;
    speechtest::ASRScript asrScript;
    std::vector<std::string> unset;
    int status;
    std::map<std::string, double> num;  // figures that must be there with these values
    std::map<std::string, std::string> text;
    std::vector<std::string> absent;  // keys that must not be there
  };
  const std::vector<std::string> asrFigures = {"asr.success",       "asr.connect_seconds", "asr.first_result_seconds",
                                               "asr.total_seconds", "asr.sent_bytes",      "asr.transcript",
                                               "asr.error",         "cer.distance",        "cer.rate"};
  const Case cases[] = {
      {"synthesis fails: recognition not run",
       {.end = speechtest::TTSScript::End::SessionFailed, .errorText = "voice not found"},
       speechtest::asrDemoScript(),
       {},
       1,
       {{"success", 0},
        {"exit_status", 1},
        {"tts.ran", 1},
        {"tts.success", 0},
        {"tts.finished_normally", 0},
        {"asr.ran", 0}},
       {{"tts.error", "火山 TTS 会话失败: voice not found"}},
       asrFigures},
      {"a service error naming the key: the key is not in the report",
       {.end = speechtest::TTSScript::End::ErrorFrame, .errorCode = 7, .errorText = "bad key sk-process-key\x1b[2J"},
       speechtest::asrDemoScript(),
       {},
       1,
       {{"tts.success", 0}, {"asr.ran", 0}},
       {{"tts.error", "火山 TTS 错误 code=7: bad key ***\x1b[2J"}},
       {"asr.error"}},
      {"the connection drops after the audio: synthesis unfinished, the run goes on",
       {.chunks = 4, .hostile = speechtest::TTSScript::Hostile::DropAfterFinish},
       speechtest::asrDemoScript(),
       {},
       0,
       {{"success", 1}, {"tts.ran", 1}, {"tts.success", 1}, {"tts.finished_normally", 0}, {"asr.ran", 1}},
       {},
       {"tts.error"}},
      {"recognition fails before any text",
       {.chunks = 24},
       {asr::request(), asr::audio(2), asr::error(" quota exceeded\n"), asr::silent()},
       {},
       1,
       {{"success", 0}, {"tts.success", 1}, {"asr.ran", 1}, {"asr.success", 0}},
       {{"asr.error", "火山 ASR 错误: quota exceeded"}},
       {"asr.transcript", "cer.distance", "asr.final_after_last_packet_seconds"}},
      {"without a recognition resource: recognition not run",
       {.chunks = 24},
       speechtest::asrDemoScript(),
       {"VOLC_ASR_RESOURCE_ID"},
       0,
       {{"success", 1}, {"exit_status", 0}, {"tts.success", 1}, {"asr.ran", 0}},
       {},
       asrFigures},
      {"without the API key: nothing ran",
       {},
       speechtest::asrDemoScript(),
       {"VOLC_API_KEY"},
       1,
       {{"success", 0}, {"exit_status", 1}, {"tts.ran", 0}, {"asr.ran", 0}},
       {},
       {"tts.success", "tts.total_seconds", "tts.audio_bytes", "tts.error", "asr.success", "cer.distance"}},
  };
  for (const Case& c : cases) {
    for (const char* name : {"r.json", "r.prom"}) {
      SCOPED_TRACE(std::string(c.name) + " / " + name);
      serve(c.tts, c.asrScript);
      auto env = fullEnv();
      for (const auto& u : c.unset) env.erase(u);
      env["QUELLET_REPORT"] = (root_ / name).string();
      RunResult r = run(env);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.err.find("sk-process-key"), std::string::npos) << r.err;  // nor in the fatal line
      const Figures f = readReport((root_ / name).string());
      for (const auto& [key, want] : c.num) {
        ASSERT_TRUE(f.num.count(key)) << key;
        EXPECT_EQ(f.num.at(key), want) << key;
      }
      for (const auto& [key, want] : c.text) {
        ASSERT_TRUE(f.text.count(key)) << key;
        EXPECT_EQ(f.text.at(key), name == std::string("r.prom") ? promForm(want) : want) << key;
      }
      for (const auto& key : c.absent) EXPECT_FALSE(f.num.count(key) || f.text.count(key)) << key;
      std::filesystem::remove(root_ / name);
    }
  }
}

TEST_F(Quellet, ProbeReportThatCannotBeWrittenIsAWarningLine) {
  struct Case {
    const char* name;
    speechtest::ASRScript asrScript;
    int status;
    std::string outBefore;  // what comes before the warning line
  };
  const Case cases[] = {
      {"a normal run", speechtest::asrDemoScript(), 0, kNormalRunOut},
      {"a failed run",
       {asr::request(), asr::error("boom"), asr::silent()},
       1,
       kLine1 + kLine2 + kLine3For48000 + kLine4a + kLine5aFor32000},
  };
  const std::string path = (root_ / "missing" / "r.json").string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve({.chunks = 24}, c.asrScript);
    auto env = fullEnv();
    env["QUELLET_REPORT"] = path;
    RunResult r = run(env);
    EXPECT_EQ(r.status, c.status);
    EXPECT_THAT(r.out, ::testing::StartsWith(c.outBefore + "[报告] ⚠️ 写报告失败：create " + path + "."));
    EXPECT_THAT(r.out, ::testing::EndsWith(": No such file or directory\n"));
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'),
              std::count(c.outBefore.begin(), c.outBefore.end(), '\n') + 1);
  }
}

TEST_F(Quellet, LinesBeforeSynthesisAreWrittenOutBeforeItStarts) {
  // The run is stopped while it waits for audio: stdout, a file here, must
  // already hold lines 1 and 2.
  serve({.hostile = speechtest::TTSScript::Hostile::SilentAfterSetup}, speechtest::asrDemoScript());
  proctest::Vars env = fullEnv();
  env["VOLC_SPEECH_HOST"] = server_->hostPort();
  env["SSL_CERT_FILE"] = speechtest::testCerts().caFile;
  proctest::Child child({QUELLET_BIN}, proctest::freshEnv(env), work_.string());
  ASSERT_TRUE(child.started());
  auto rec = server_->waitConnection(0);
  ASSERT_TRUE(rec);
  ASSERT_TRUE(rec->waitFrames(3, 15s));  // StartConnection, StartSession, TaskRequest
  child.kill(SIGKILL);
  child.wait(15s);
  EXPECT_EQ(child.out(), kLine1 + kLine2);
}

TEST_F(Quellet, FailedWriteToStandardOutputIsFatal) {
  serve({.chunks = 4}, speechtest::asrDemoScript());
  proctest::Vars env = fullEnv();
  env["VOLC_SPEECH_HOST"] = server_->hostPort();
  env["SSL_CERT_FILE"] = speechtest::testCerts().caFile;
  proctest::Child child({"/bin/sh", "-c", "exec \"$0\" >/dev/full", QUELLET_BIN}, proctest::freshEnv(env),
                        work_.string());
  ASSERT_TRUE(child.started());
  const proctest::Status st = child.wait(60s);
  EXPECT_EQ(st.code, 1);
  EXPECT_EQ(child.err(), "❌ 写标准输出失败：No space left on device\n");
  EXPECT_EQ(server_->accepted(), 0u);  // it stopped before synthesis
}

// QUELLET_IDLE_LIMIT_MS that is not whole milliseconds from 100 to 30000:
// the one fatal line, before anything is printed or dialled.
TEST_F(Quellet, IdleLimitOutsideItsRangeIsFatal) {
  serve({}, speechtest::asrDemoScript());
  for (const std::string v : {"abc", "99", "30001", "-5", "1e3", "1000000", " 500"}) {
    SCOPED_TRACE(v);
    auto env = fullEnv();
    env["QUELLET_IDLE_LIMIT_MS"] = v;
    RunResult r = run(env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "❌ QUELLET_IDLE_LIMIT_MS 无效：\"" + v + "\"（应为 100 到 30000 之间的整数毫秒）\n");
  }
  EXPECT_EQ(server_->accepted(), 0u);
}

// A broken or hostile service: every run ends within its bound, with one
// fatal line or with the warning that synthesis did not finish, and memory
// stays bounded, and the report is written. quellet runs with a 3 s idle
// limit (QUELLET_IDLE_LIMIT_MS) unless a case says otherwise. The stages'
// overall bounds are shortened in-process (check_test.cpp).
TEST_F(Quellet, HostileServiceRunsEndBoundedAndSaySo) {
  using H = speechtest::TTSScript::Hostile;
  using E = speechtest::TTSScript::End;
  constexpr auto kIdle = 3s;
  const std::string line3 = "[TTS] ✅ 收到音频 8000 字节（PCM 24k 单声道，0.2 秒）\n";
  const std::string warn = "[TTS] ⚠️ 合成未正常结束：";
  const std::string done = "[ASR] ✅ 转写结果：";
  struct Case {
    const char* name;
    speechtest::TTSScript tts;
    speechtest::ASRScript asr;
    proctest::Vars env;  // replaces these variables of fullEnv()
    int status;
    std::string err;                  // the whole of stderr
    std::vector<std::string> outHas;  // in order, on standard output
    bool idleWait = false;            // it ends by the idle limit
    speechtest::CertKind cert = speechtest::CertKind::Localhost;
    // Before the run: sets up the working directory; after it: checks it.
    std::function<void(const std::filesystem::path&)> prepare, verify;
    // A signal for quellet once the upgraded connection number `conn`
    // (0: synthesis, 1: recognition) has sent `frames` messages.
    struct {
      int number = 0;
      std::size_t conn = 0, frames = 0;
    } signal;
  };
  // In err and in env values, {host} and {port} stand for the service's.
  const speechtest::ASRScript demo = speechtest::asrDemoScript();
  const std::string verifyFailed =
      "❌ TTS 失败：连接火山 TTS 失败: tls handshake with {host}: certificate verify "
      "failed (SSL routines): ";
  // out_tts.wav, a regular file, holds the audio of `chunks` chunks.
  auto wavReplaced = [](int chunks) {
    return [chunks](const std::filesystem::path& dir) {
      std::string want;
      const auto audio = speechtest::synthesise(kSentence, chunks);
      std::size_t bytes = 0;
      for (const auto& chunk : audio) bytes += chunk.size();
      for (auto b : wavHeader(static_cast<std::uint32_t>(bytes), 24000)) want.push_back(static_cast<char>(b));
      for (const auto& chunk : audio) want.append(chunk.begin(), chunk.end());
      EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(dir / "out_tts.wav")));
      EXPECT_EQ(readFile(dir / "out_tts.wav"), want);
    };
  };
  // 349,525 three-byte characters: 1,048,575 bytes, cut to 21,845 of them.
  std::string hugeTranscript, shownTranscript;
  for (int i = 0; i < 349525; ++i) hugeTranscript += "好";
  for (int i = 0; i < 21845; ++i) shownTranscript += "好";
  const Case cases[] = {
      {"gzip bomb in an audio frame: skipped",
       {.chunks = 4, .hostile = H::GzipBombAudio},
       demo,
       {},
       0,
       "",
       {line3, kLine4a, done}},
      {"gzip bomb in a handshake answer",
       {.hostile = H::GzipBombHandshake},
       demo,
       {},
       1,
       "❌ TTS 失败：解析 TTS 握手响应失败: gzip 解压失败（上限 16777216 字节）: 解压后超出上限\n",
       {kLine2}},
      {"audio without end",
       {.hostile = H::EndlessAudio},
       demo,
       {},
       1,
       "❌ TTS 失败：收到的音频超过上限 28800000 字节（10 分钟），已中止\n",
       {kLine2}},
      {"synthesis: silence after the set-up",
       {.hostile = H::SilentAfterSetup},
       demo,
       {},
       1,
       "❌ TTS 失败：websocket read: idle limit: nothing received in 3 s\n",
       {kLine2},
       true},
      {"recognition: silence after the set-up",
       {.chunks = 4},
       {asr::request(), asr::silent()},
       {},
       1,
       "❌ ASR 失败：websocket read: idle limit: nothing received in 3 s\n",
       {line3, kLine4a},
       true},
      {"a close frame whose closing handshake never completes",
       {.chunks = 4, .hostile = H::CloseWithoutTeardown},
       demo,
       {},
       0,
       "",
       {line3, warn + "websocket read: closed by peer (code 1000 \"\")（音频可能不完整）\n", kLine4a, done}},
      {"an over-limit message",
       {.chunks = 4, .hostile = H::OverLimitMessage},
       demo,
       // The 16 MiB come in frames of 4 KiB: a slow machine may need more
       // than 3 s for them, and the case does not wait for the idle limit.
       {{"QUELLET_IDLE_LIMIT_MS", "30000"}},
       0,
       "",
       {line3, warn + "websocket read: The WebSocket message exceeded the locally configured limit（音频可能不完整）\n",
        kLine4a, done}},
      {"a text message that is not UTF-8",
       {.chunks = 4, .hostile = H::InvalidUTF8Text},
       demo,
       {},
       0,
       "",
       {line3, warn, kLine4a, done}},
      {"the connection drops mid-stream",
       {.chunks = 4, .hostile = H::DropAfterFinish},
       demo,
       {},
       0,
       "",
       {line3, warn, kLine4a, done}},
      {"synthesis error with a newline and escape sequences",
       {.end = E::ErrorFrame, .errorText = "quota\nexceeded \x1b[2J\x1b]0;owned\x07\r!"},
       demo,
       {},
       1,
       "❌ TTS 失败：火山 TTS 错误 code=45000001: quota\\nexceeded \\x1b[2J\\x1b]0;owned\\x07\\r!\n",
       {kLine2}},
      {"recognition error with a C1 control and invalid UTF-8",
       {.chunks = 4},
       {asr::request(),
        asr::error("bad\n\xC2\x9B"
                   "31m \xFF 错\u3000"),
        asr::silent()},
       {},
       1,
       "❌ ASR 失败：火山 ASR 错误: bad\\n\\u009b31m \\xff 错\n",
       {line3}},
      {"a CR/LF in the key",
       {},
       demo,
       {{"VOLC_API_KEY", "sk-a\r\nX-Injected: 1"}},
       1,
       "❌ TTS 失败：连接火山 TTS 失败: websocket: header Authorization holds a CR, LF or NUL; nothing was sent\n",
       {kLine2}},
      {"bytes trickle but no whole message comes",
       {.hostile = H::TrickleBytes, .trickleEvery = 50ms},
       demo,
       {{"QUELLET_IDLE_LIMIT_MS", "600"}},
       1,
       "❌ TTS 失败：websocket read: idle limit: no whole message in 0.6 s\n",
       {kLine2}},
      {"SIGTERM in mid-recognition",
       {.chunks = 4},
       {asr::request(), asr::silent()},
       {},
       1,
       "❌ ASR 失败：收到信号 SIGTERM，运行中止\n",
       {line3, kLine4a},
       false,
       speechtest::CertKind::Localhost,
       {},
       {},
       {SIGTERM, 1, 2}},
      {"SIGINT in mid-synthesis",
       {.hostile = H::SilentAfterSetup},
       demo,
       {},
       1,
       "❌ TTS 失败：收到信号 SIGINT，运行中止\n",
       {kLine2},
       false,
       speechtest::CertKind::Localhost,
       {},
       {},
       {SIGINT, 0, 3}},
      {"a huge transcript is cut on standard output, with its length",
       {.chunks = 4},
       {asr::request(), asr::audioEnd(), asr::final(hugeTranscript), asr::silent()},
       {},
       0,
       "",
       {line3, kLine4a, done + "\"" + shownTranscript + "\"（已截断：转写共 1048575 字节，只显示前 65535 字节）\n",
        kLine7}},
      {"out_tts.wav is a symlink: replaced, its target unchanged",
       {.chunks = 4},
       demo,
       {},
       0,
       "",
       {line3, kLine4a, done},
       false,
       speechtest::CertKind::Localhost,
       [](const std::filesystem::path& dir) {
         std::ofstream(dir.parent_path() / "precious.conf") << "keep me\n";
         std::filesystem::create_symlink("../precious.conf", dir / "out_tts.wav");
       },
       [&wavReplaced](const std::filesystem::path& dir) {
         wavReplaced(4)(dir);
         EXPECT_EQ(readFile(dir.parent_path() / "precious.conf"), "keep me\n");
         std::filesystem::remove(dir.parent_path() / "precious.conf");
       }},
      {"out_tts.wav is a FIFO: replaced, never written to (the audio is larger than a pipe's buffer)",
       {.chunks = 48},
       demo,
       {},
       0,
       "",
       {"[TTS] ✅ 收到音频 96000 字节（PCM 24k 单声道，2.0 秒）\n", kLine4a, done},
       false,
       speechtest::CertKind::Localhost,
       [](const std::filesystem::path& dir) { ASSERT_EQ(::mkfifo((dir / "out_tts.wav").c_str(), 0644), 0); },
       wavReplaced(48)},
      {"an expired certificate",
       {},
       demo,
       {},
       1,
       verifyFailed + "certificate has expired\n",
       {kLine2},
       false,
       speechtest::CertKind::Expired},
      {"a certificate not yet valid",
       {},
       demo,
       {},
       1,
       verifyFailed + "certificate is not yet valid\n",
       {kLine2},
       false,
       speechtest::CertKind::NotYetValid},
      {"a certificate from an unknown CA",
       {},
       demo,
       {},
       1,
       verifyFailed + "unable to get local issuer certificate\n",
       {kLine2},
       false,
       speechtest::CertKind::Untrusted},
      {"a self-signed certificate",
       {},
       demo,
       {},
       1,
       verifyFailed + "self-signed certificate\n",
       {kLine2},
       false,
       speechtest::CertKind::SelfSigned},
      {"a certificate for another host, reached by address",
       {},
       demo,
       {},
       1,
       verifyFailed + "IP address mismatch (the certificate is not for \"127.0.0.1\")\n",
       {kLine2},
       false,
       speechtest::CertKind::OtherHost},
      {"a certificate for another host, reached by name",
       {},
       demo,
       {{"VOLC_SPEECH_HOST", "localhost:{port}"}},
       1,
       "❌ TTS 失败：连接火山 TTS 失败: tls handshake with localhost:{port}: certificate verify failed (SSL "
       "routines): hostname mismatch (the certificate is not for \"localhost\")\n",
       {kLine2},
       false,
       speechtest::CertKind::OtherHost},
  };
  // Far below what the unbounded faults took (1 GiB and more); sanitizers
  // reserve address space of their own and keep freed memory in quarantine.
  const long rssBoundKiB = kSanitized ? 1024 * 1024 : 128 * 1024;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 28.8 MB through TLS under ThreadSanitizer took over a minute on two
    // cores. The row is about a byte bound, which the other builds check;
    // the threads it runs are the normal run's.
    if (proctest::kThreadSanitized && std::string_view(c.name) == "audio without end") continue;
    serve(c.tts, c.asr, c.cert);
    auto fill = [this](std::string text) {
      for (const auto& [from, to] : {std::pair<std::string, std::string>{"{host}", server_->hostPort()},
                                     {"{port}", std::to_string(server_->port())}}) {
        for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
          text.replace(at, from.size(), to);
        }
      }
      return text;
    };
    proctest::Vars env = fullEnv();
    env["VOLC_SPEECH_HOST"] = server_->hostPort();
    env["SSL_CERT_FILE"] = speechtest::testCerts().caFile;
    env["QUELLET_IDLE_LIMIT_MS"] = "3000";
    const std::string reportFile = (root_ / "report.json").string();
    env["QUELLET_REPORT"] = reportFile;
    for (const auto& [k, v] : c.env) env[k] = fill(v);
    if (c.prepare) c.prepare(work_);
    const std::string peakFile = (root_ / "peak").string();
    // 1 GiB of address space: what the unbounded faults needed and more.
    const auto argv = proctest::measured({QUELLET_BIN}, peakFile, kSanitized ? 0 : 1LL << 30);
    const auto start = std::chrono::steady_clock::now();
    proctest::Child child(argv, proctest::freshEnv(env), work_.string());
    ASSERT_TRUE(child.started());
    if (c.signal.number != 0) {
      auto rec = server_->waitConnection(c.signal.conn, 30s);
      ASSERT_TRUE(rec);
      ASSERT_TRUE(rec->waitFrames(c.signal.frames, 30s));
      // quellet itself, beneath the measuring wrappers (which exec one
      // another), not the wrappers: they would die of it.
      const pid_t quellet = onlyChildOf(child.pid());
      ASSERT_GT(quellet, 0);
      ASSERT_EQ(::kill(quellet, c.signal.number), 0);
    }
    const proctest::Status st = child.wait(60s);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(st.timedOut);
    EXPECT_TRUE(st.exited) << "signal " << st.signal;
    EXPECT_EQ(st.code, c.status);
    const std::string out = child.out(), err = child.err();
    EXPECT_EQ(err, fill(c.err));
    EXPECT_LE(std::count(err.begin(), err.end(), '\n'), 1);
    std::size_t at = 0;
    for (const std::string& want : c.outHas) {
      const std::size_t found = out.find(want, at);
      EXPECT_NE(found, std::string::npos) << "missing " << want.substr(0, 200) << " in\n" << out.substr(0, 2000);
      if (found != std::string::npos) at = found + want.size();
    }
    EXPECT_EQ(out.find(warn) != std::string::npos,
              std::any_of(c.outHas.begin(), c.outHas.end(), [&](const std::string& s) { return s.find(warn) == 0; }))
        << out.substr(0, 2000);
    const long peak = proctest::peakKiB(peakFile);
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, rssBoundKiB);
    // The run ended by itself (not at wait's bound above); how soon depends
    // on the machine, so only the idle limit's floor is checked.
    if (c.idleWait) {
      EXPECT_GE(took, kIdle);
    }
    if (c.env.count("VOLC_API_KEY") != 0) {
      EXPECT_EQ(server_->accepted(), 0u);
    }
    // Every run ends with its report, a failed one with the stage's error
    // as the fatal line shows it (unless that line escaped it).
    const Figures f = readJSONReport(reportFile);
    EXPECT_EQ(f.num.count("exit_status") ? f.num.at("exit_status") : -1, c.status);
    for (const char* stage : {"TTS", "ASR"}) {
      const std::string prefix = std::string("❌ ") + stage + " 失败：";
      const std::string line = fill(c.err);
      if (line.rfind(prefix, 0) != 0 || line.find('\\') != std::string::npos) continue;
      const std::string key = std::string(stage == std::string("TTS") ? "tts" : "asr") + ".error";
      EXPECT_EQ(f.text.count(key) ? f.text.at(key) : "", line.substr(prefix.size(), line.size() - prefix.size() - 1));
    }
    if (c.verify) c.verify(work_);
    std::filesystem::remove_all(work_);
    std::filesystem::create_directory(work_);
    std::filesystem::remove(reportFile);
    server_.reset();
  }
}

}  // namespace
}  // namespace quellet
