// Sealing of short secrets (API keys) for storage at rest.
//
// A sealed text is "enc:1:" followed by the unpadded URL-safe base64 of
//
//   bytes 0..11    nonce, 12 random bytes
//   next n bytes   AES-256-GCM ciphertext of the n plaintext bytes
//   last 16 bytes  GCM authentication tag (no additional authenticated data)
//
// so an n-byte secret seals to 6 + ceil(4 * (n + 28) / 3) characters. The key
// is the SHA-256 digest of the passphrase in VELMORAX_SECRET_KEY (or in the file
// that VELMORAX_SECRET_KEY_FILE names, see base::secretEnv), read once, at
// the first Encrypt of a non-empty text or the first Decrypt of a sealed text.
// When the variable is unset or empty a build-time development passphrase is
// used and a warning is logged. The outcome of that first use (a failure
// included) holds for the rest of the process. That first use is the one
// place where the library reads the environment itself: the passphrase is
// read when it is first needed, not when the process starts.
//
// A text without the prefix counts as plain and passes through Decrypt
// unchanged, so values stored before sealing existed keep working.
//
// Thread safety: every function is safe to call from any thread; concurrent
// first calls initialise the cipher once and share its outcome.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace secrets {

// The sealed text of `plain`; "" for an empty `plain` (the cipher is not
// touched then).
base::Result<std::string> Encrypt(std::string_view plain);

// The plaintext of a sealed text; any other text comes back unchanged.
base::Result<std::string> Decrypt(std::string_view stored);

// Whether the passphrase's source can be read, without reading it for use
// and without the development passphrase's warning: VELMORAX_SECRET_KEY and
// VELMORAX_SECRET_KEY_FILE both set, or a file that cannot be read, is the
// error that the first use would remember (base::secretEnv). A program
// calls it before it does anything that the sealing would come too late to
// undo.
base::Status CheckPassphraseSource();

// Whether `s` has the sealed form: longer than six bytes and starting with
// the bytes "enc:1:" (case-sensitive).
bool IsEncrypted(std::string_view s);

}  // namespace secrets
