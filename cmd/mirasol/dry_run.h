// mirasol --dry-run: the plan of a run, as text for the operator.
//
// The store's part (legacy upgrade, schema synchronisation, numbered
// migrations) comes from store::planOpening; the setting's part compares the
// stored "voice_config" with the record a run would write, field by field.
// The API key is never shown: the stored sealed value is opened under the
// current passphrase (secrets::Decrypt, which reads VELMORAX_SECRET_KEY at its
// first use) and compared, and only the outcome is told.
//
// Thread safety: plain functions of their arguments (and of the cipher's
// process-wide passphrase).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "internal/store/plan.h"
#include "internal/voice/config.h"

namespace mirasol {

// The exit status of a dry run that found changes pending.
inline constexpr int kExitChangesPending = 3;

struct DryRunReport {
  std::string text;      // every line, each ending in a newline
  bool pending = false;  // a run would change something
};

// The lines on the setting `key`: `stored` as planOpening read it, `wanted`
// the record a run would write (plain key). `changes` counts what differs.
struct SettingDiff {
  std::string text;
  int changes = 0;
};
SettingDiff diffSetting(const std::optional<store::StoredSetting>& stored, const voice::Config& wanted);

// The whole plan. `lockBound` is how long a run would wait for a migration
// lock that another starter holds.
DryRunReport renderPlan(const store::OpeningPlan& plan, const voice::Config& wanted, std::string_view key,
                        std::chrono::milliseconds lockBound);

}  // namespace mirasol
