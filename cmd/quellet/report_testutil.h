// Test helpers for the probe report: a .prom file read back through the
// exposition-format parser of Debian's python3-prometheus-client, which
// rejects any line that breaks the grammar.
#pragma once

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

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

}  // namespace quellet::testutil
