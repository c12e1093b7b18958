// secrets::Decrypt on arbitrary stored texts under a fixed passphrase, and
// Encrypt's sealed texts read back, intact and with one character changed.
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_check.h"
#include "secrets/secrets.h"

namespace {

constexpr std::string_view kPrefix = "enc:1:";
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

bool knownError(const std::string& msg) {
  return msg.starts_with("illegal base64 data at input byte ") || msg == "secrets: 密文长度不足" ||
         msg == "cipher: message authentication failed";
}

void checkDecrypt(std::string_view in) {
  const bool sealed = in.size() > kPrefix.size() && in.starts_with(kPrefix);
  FUZZ_CHECK(secrets::IsEncrypted(in) == sealed);
  const auto r = secrets::Decrypt(in);
  if (!sealed) {
    FUZZ_CHECK(r.has_value() && *r == in);
    return;
  }
  if (!r) {
    FUZZ_CHECK(knownError(r.error().message()));
    FUZZ_CHECK(r.error().message().find(fuzzcheck::kSecretKey) == std::string::npos);
    return;
  }
  // Opened: the body held nonce, ciphertext and tag around the plaintext.
  std::size_t chars = 0;
  for (char c : in.substr(kPrefix.size())) chars += (c != '\r' && c != '\n');
  FUZZ_CHECK(chars * 6 / 8 == r->size() + 28);
}

void checkSealed(std::string_view plain, std::size_t pick) {
  const auto sealed = secrets::Encrypt(plain);
  FUZZ_CHECK(sealed.has_value());
  if (plain.empty()) {
    FUZZ_CHECK(sealed->empty());
    return;
  }
  FUZZ_CHECK(secrets::IsEncrypted(*sealed));
  FUZZ_CHECK(sealed->size() == kPrefix.size() + (4 * (plain.size() + 28) + 2) / 3);
  const auto opened = secrets::Decrypt(*sealed);
  FUZZ_CHECK(opened.has_value() && *opened == plain);

  // Every character but the last carries six bits of nonce, ciphertext or
  // tag in full, so changing one must fail authentication.
  std::string forged = *sealed;
  const std::size_t bodyLen = forged.size() - kPrefix.size();
  const std::size_t at = kPrefix.size() + pick % (bodyLen - 1);
  const std::size_t was = kAlphabet.find(forged[at]);
  FUZZ_CHECK(was != std::string_view::npos);
  forged[at] = kAlphabet[(was + 1 + pick % 63) % 64];
  const auto broken = secrets::Decrypt(forged);
  FUZZ_CHECK(!broken.has_value());
  FUZZ_CHECK(broken.error().message() == "cipher: message authentication failed");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("VELMORAX_SECRET_KEY", fuzzcheck::kSecretKey, 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = fuzzcheck::asText({data, size});
  checkDecrypt(in);
  std::size_t pick = 0;
  for (std::size_t i = 0; i < size && i < 8; ++i) pick = pick * 131 + data[i];
  checkSealed(in, pick);
  return 0;
}
