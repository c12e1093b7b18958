// Helpers of the store's tests: captured log lines and scoped environment.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/env_testutil.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace store::testutil {

// Collects the process log while alive (lines without prefix and newline).
class LogCapture {
 public:
  LogCapture() {
    base::setLogSinkForTesting([this](std::string_view line) {
      base::MutexLock lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { base::setLogSinkForTesting({}); }

  std::vector<std::string> lines() const {
    base::MutexLock lock(mu_);
    return lines_;
  }
  // The lines that start with `prefix`, in order.
  std::vector<std::string> starting(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& l : lines()) {
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    }
    return out;
  }
  void clear() {
    base::MutexLock lock(mu_);
    lines_.clear();
  }

 private:
  mutable base::Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

// Sets an environment variable for one scope (nullptr: unset).
using base::testutil::ScopedEnv;

inline const std::vector<std::string> kMigrationLines = {
    "[store] 迁移 #1(ledger_grant_ref_unique) 已应用",
    "[store] 迁移 #2(ledger_refund_ref_unique) 已应用",
    "[store] 迁移 #3(backfill_null_tenant_balance) 已应用",
    "[store] 迁移 #4(user_wechat_openid_unique) 已应用",
};

}  // namespace store::testutil
