// Test-only entry points: seal and open under an explicit passphrase with a
// cipher of their own, leaving the process-wide cipher (and its once-guard)
// alone. Production code uses Encrypt and Decrypt from secrets.h.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace secrets::testutil {

// Encrypt with the key SHA-256(passphrase).
base::Result<std::string> EncryptWithPassphrase(std::string_view passphrase, std::string_view plain);

// Decrypt with the key SHA-256(passphrase).
base::Result<std::string> DecryptWithPassphrase(std::string_view passphrase, std::string_view stored);

// The passphrase this build falls back to when VELMORAX_SECRET_KEY is unset.
std::string_view devPassphrase();

}  // namespace secrets::testutil
