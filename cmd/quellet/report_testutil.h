// Test helpers for the probe report: a .prom file read back through the
// exposition-format parser of Debian's python3-prometheus-client, which
// rejects any line that breaks the grammar; and a report of either format
// read back into the same flat figures.
#pragma once

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/proc/child.h"

namespace quellet::testutil {

// One parsed sample.
struct PromSample {
  std::string family, type, help;
  std::map<std::string, std::string> labels;
  double value = 0;
};

// The samples of the exposition-format file `path`, in order. A parse
// failure (or a missing parser) is a test failure and gives no sample.
inline std::vector<PromSample> parseProm(const std::string& path) {
  static const char* const kScript = R"(
import json, sys
from prometheus_client.parser import text_string_to_metric_families
with open(sys.argv[1], encoding="utf-8") as f:
    text = f.read()
out = []
for fam in text_string_to_metric_families(text):
    for s in fam.samples:
        out.append({"family": fam.name, "type": fam.type, "help": fam.documentation,
                    "name": s.name, "labels": s.labels, "value": s.value})
print(json.dumps(out))
)";
  using namespace std::chrono_literals;
  proctest::Child child({"/usr/bin/python3", "-c", kScript, path}, proctest::freshEnv({}));
  std::vector<PromSample> out;
  if (!child.started()) {
    ADD_FAILURE() << "cannot start /usr/bin/python3";
    return out;
  }
  const proctest::Status st = child.wait(30s);
  EXPECT_LT(st.maxRssKiB, 256 * 1024) << "the parser's memory";
  if (st.code != 0) {
    ADD_FAILURE() << "the exposition-format parser refused " << path << ":\n" << child.err();
    return out;
  }
  const auto j = nlohmann::json::parse(child.out(), nullptr, false);
  if (!j.is_array()) {
    ADD_FAILURE() << "parser output: " << child.out();
    return out;
  }
  for (const auto& s : j) {
    PromSample p{s["family"], s["type"], s["help"], {}, s["value"]};
    EXPECT_EQ(s["name"], s["family"]) << "a gauge's sample carries its family's name";
    for (const auto& [k, v] : s["labels"].items()) p.labels[k] = v;
    out.push_back(std::move(p));
  }
  return out;
}

inline std::string readText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A report read back into flat figures, the same keys for both formats:
// "success", "tts.total_seconds", "asr.transcript" ... Booleans are 0 and 1;
// JSON nulls (absent figures) have no key.
struct Figures {
  std::map<std::string, double> num;
  std::map<std::string, std::string> text;
  std::set<std::string> keys() const {
    std::set<std::string> k;
    for (const auto& [name, v] : num) k.insert(name);
    for (const auto& [name, v] : text) k.insert(name);
    return k;
  }
};

// The figures of the JSON report at `path`.
inline Figures readJSONReport(const std::string& path) {
  Figures f;
  const auto j = nlohmann::json::parse(readText(path), nullptr, false);
  if (!j.is_object()) {
    ADD_FAILURE() << "not a JSON object: " << path;
    return f;
  }
  auto put = [&f](const std::string& key, const nlohmann::json& v) {
    if (v.is_boolean()) f.num[key] = v.get<bool>() ? 1 : 0;
    if (v.is_number()) f.num[key] = v.get<double>();
    if (v.is_string()) f.text[key] = v.get<std::string>();
  };
  for (const auto& [k, v] : j.items()) {
    if (k == "start_time") continue;  // a wall-clock time, checked on its own
    if (v.is_object()) {
      for (const auto& [k2, v2] : v.items()) put(k + "." + k2, v2);
    } else {
      put(k, v);
    }
  }
  return f;
}

// The figures of the .prom report at `path`, through parseProm: a family
// quellet_stage_X{stage="S"} is "S.X", quellet_tts_X "tts.X", a text label
// of a *_info family its text.
inline Figures readPromReport(const std::string& path) {
  Figures f;
  for (const auto& s : parseProm(path)) {
    std::string name = s.family.substr(std::string("quellet_").size());
    if (name == "start_time_seconds") continue;
    if (name == "build_info") {  // JSON has the version only
      f.text["version"] = s.labels.at("version");
      continue;
    }
    if (name == "info") {
      for (const auto& [k, v] : s.labels) f.text[k] = v;
      continue;
    }
    if (name.rfind("stage_", 0) == 0) {
      name = s.labels.at("stage") + "." + name.substr(6);
    } else if (const auto dot = name.find('_');
               name.rfind("tts_", 0) == 0 || name.rfind("asr_", 0) == 0 || name.rfind("cer_", 0) == 0) {
      name[dot] = '.';
    }
    if (name.size() > 5 && name.substr(name.size() - 5) == "_info") {
      const std::string stem = name.substr(0, name.size() - 5);  // tts.error, asr.transcript
      f.text[stem] = s.labels.at(stem.substr(stem.find('.') + 1));
      continue;
    }
    f.num[name] = s.value;
  }
  return f;
}

// The figures of the report at `path`, in the format its suffix selects.
inline Figures readReport(const std::string& path) {
  return path.size() > 5 && path.substr(path.size() - 5) == ".prom" ? readPromReport(path) : readJSONReport(path);
}

// A text as the .prom file carries it: the controls it cannot escape
// replaced by U+FFFD.
inline std::string promForm(const std::string& s) {
  std::string out;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    out += (c < 0x20 && c != '\n') || c == 0x7F ? std::string("\xEF\xBF\xBD") : std::string(1, ch);
  }
  return out;
}

}  // namespace quellet::testutil
