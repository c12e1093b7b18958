#include "secrets/secrets.h"

#include <cstring>
#include <memory>
#include <optional>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "base/env.h"
#include "base/log.h"
#include "base/mask.h"
#include "secrets/base64.h"
#include "secrets/secrets_testutil.h"

#ifndef VELMORAX_DEV_SECRET_PASSPHRASE
#error "VELMORAX_DEV_SECRET_PASSPHRASE must be defined by the build"
#endif

namespace secrets {
namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

constexpr std::string_view kDevFallbackPassphrase = VELMORAX_DEV_SECRET_PASSPHRASE;

// The message of the oldest queued OpenSSL error on this thread, then the
// queue is emptied so a later failure does not report a stale reason.
std::string opensslReason() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

base::Error opensslError(std::string_view what) { return base::Error(std::string(what) + ": " + opensslReason()); }

base::Error authError() { return base::Error("cipher: message authentication failed"); }

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// AES-256-GCM under one fixed key, 12-byte nonces, 16-byte tags, no AAD.
// Immutable once built: every call works on a cipher context of its own, so
// one Gcm serves any number of threads.
class Gcm {
 public:
  static base::Result<std::unique_ptr<Gcm>> make(std::string_view passphrase) {
    auto g = std::unique_ptr<Gcm>(new Gcm);
    unsigned int len = 0;
    if (EVP_Digest(passphrase.data(), passphrase.size(), g->key_, &len, EVP_sha256(), nullptr) != 1 ||
        len != kKeySize) {
      return base::fail(opensslError("secrets: SHA-256 failed"));
    }
    g->cipher_ = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    if (g->cipher_ == nullptr) return base::fail(opensslError("secrets: AES-256-GCM unavailable"));
    // Set the key up once now, so a cipher that cannot take it fails here
    // rather than on every call.
    CtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_EncryptInit_ex2(ctx.get(), g->cipher_, g->key_, nullptr, nullptr) != 1) {
      return base::fail(opensslError("secrets: AES-256-GCM key setup failed"));
    }
    return g;
  }

  ~Gcm() {
    OPENSSL_cleanse(key_, sizeof key_);
    EVP_CIPHER_free(cipher_);
  }
  Gcm(const Gcm&) = delete;
  Gcm& operator=(const Gcm&) = delete;

  // nonce || ciphertext || tag.
  base::Result<std::string> seal(std::string_view plain) const {
    std::string out(kNonceSize + plain.size() + kTagSize, '\0');
    auto* p = reinterpret_cast<unsigned char*>(out.data());
    if (RAND_bytes(p, static_cast<int>(kNonceSize)) != 1) {
      return base::fail(opensslError("secrets: random source failed"));
    }
    CtxPtr ctx(EVP_CIPHER_CTX_new());
    int n = 0;
    int fin = 0;
    if (!ctx || EVP_EncryptInit_ex2(ctx.get(), cipher_, key_, p, nullptr) != 1 ||
        EVP_EncryptUpdate(ctx.get(), p + kNonceSize, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), p + kNonceSize + n, &fin) != 1 ||
        static_cast<std::size_t>(n) + static_cast<std::size_t>(fin) != plain.size() ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                            p + kNonceSize + plain.size()) != 1) {
      return base::fail(opensslError("secrets: AES-256-GCM seal failed"));
    }
    return out;
  }

  // Opens nonce || ciphertext || tag; `sealed` holds at least the nonce.
  base::Result<std::string> open(std::string_view sealed) const {
    if (sealed.size() < kNonceSize + kTagSize) return base::fail(authError());
    const auto* p = reinterpret_cast<const unsigned char*>(sealed.data());
    const std::size_t ctLen = sealed.size() - kNonceSize - kTagSize;
    unsigned char tag[kTagSize];
    std::memcpy(tag, p + kNonceSize + ctLen, kTagSize);
    std::string plain(ctLen, '\0');
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    CtxPtr ctx(EVP_CIPHER_CTX_new());
    int n = 0;
    if (!ctx || EVP_DecryptInit_ex2(ctx.get(), cipher_, key_, p, nullptr) != 1 ||
        EVP_DecryptUpdate(ctx.get(), out, &n, p + kNonceSize, static_cast<int>(ctLen)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) != 1) {
      return base::fail(opensslError("secrets: AES-256-GCM open failed"));
    }
    int fin = 0;
    if (EVP_DecryptFinal_ex(ctx.get(), out + n, &fin) != 1) {
      ERR_clear_error();
      OPENSSL_cleanse(plain.data(), plain.size());
      return base::fail(authError());
    }
    return plain;
  }

 private:
  Gcm() = default;
  unsigned char key_[kKeySize] = {};
  EVP_CIPHER* cipher_ = nullptr;
};

// The one place that reads the sealing passphrase: VELMORAX_SECRET_KEY (or
// the file VELMORAX_SECRET_KEY_FILE names), or the build's development
// passphrase (with the warning) when neither is set.
base::Result<std::string> passphraseFromEnv() {
  auto passphrase = base::secretEnv("VELMORAX_SECRET_KEY");
  if (!passphrase) return passphrase;
  if (passphrase->empty()) {
    base::logLine("[secrets] VELMORAX_SECRET_KEY 未设置，使用开发默认密钥（生产环境务必设置！）");
    *passphrase = kDevFallbackPassphrase;
  }
  return passphrase;
}

// The outcome of the cipher's first use: the cipher, or why it could not be
// built.
struct Cipher {
  std::unique_ptr<const Gcm> gcm;
  std::optional<base::Error> err;

  static Cipher fromEnv() {
    Cipher c;
    auto read = passphraseFromEnv();
    if (!read) {
      c.err = read.error();
      return c;
    }
    std::string& passphrase = *read;
    auto made = Gcm::make(passphrase);
    OPENSSL_cleanse(passphrase.data(), passphrase.size());
    if (made) {
      c.gcm = std::move(*made);
    } else {
      c.err = made.error();
    }
    return c;
  }
};

// The process-wide cipher: the first call reads the passphrase and builds it
// (concurrent first calls wait for that one, the static's initialisation
// being its once-guard); every call returns the outcome of that first one.
// It is never destroyed: a thread still sealing while the process exits, or
// an exit handler that seals, must find it intact after the static
// destructors and OpenSSL's own exit handler have run.
base::Result<const Gcm*> aead() {
  static const Cipher* const cipher = new Cipher(Cipher::fromEnv());
  if (cipher->err) return base::fail(*cipher->err);
  return cipher->gcm.get();
}

base::Result<std::string> sealWith(const Gcm& g, std::string_view plain) {
  auto body = g.seal(plain);
  if (!body) return base::fail(body.error());
  return std::string(base::kSealedPrefix) + base64RawURLEncode(*body);
}

base::Result<std::string> openWith(const Gcm& g, std::string_view stored) {
  auto body = base64RawURLDecode(stored.substr(base::kSealedPrefix.size()));
  if (!body) return base::fail(body.error());
  if (body->size() < kNonceSize) return base::fail("secrets: 密文长度不足");
  return g.open(*body);
}

}  // namespace

base::Status CheckPassphraseSource() {
  auto passphrase = base::secretEnv("VELMORAX_SECRET_KEY");
  if (!passphrase) return base::fail(passphrase.error());
  std::string& value = *passphrase;
  OPENSSL_cleanse(value.data(), value.size());
  return {};
}

bool IsEncrypted(std::string_view s) {
  return s.size() > base::kSealedPrefix.size() && s.substr(0, base::kSealedPrefix.size()) == base::kSealedPrefix;
}

base::Result<std::string> Encrypt(std::string_view plain) {
  if (plain.empty()) return std::string();
  auto g = aead();
  if (!g) return base::fail(g.error());
  return sealWith(**g, plain);
}

base::Result<std::string> Decrypt(std::string_view stored) {
  if (!IsEncrypted(stored)) return std::string(stored);
  auto g = aead();
  if (!g) return base::fail(g.error());
  return openWith(**g, stored);
}

namespace testutil {

base::Result<std::string> EncryptWithPassphrase(std::string_view passphrase, std::string_view plain) {
  if (plain.empty()) return std::string();
  auto g = Gcm::make(passphrase);
  if (!g) return base::fail(g.error());
  return sealWith(**g, plain);
}

base::Result<std::string> DecryptWithPassphrase(std::string_view passphrase, std::string_view stored) {
  if (!IsEncrypted(stored)) return std::string(stored);
  auto g = Gcm::make(passphrase);
  if (!g) return base::fail(g.error());
  return openWith(**g, stored);
}

std::string_view devPassphrase() { return kDevFallbackPassphrase; }

}  // namespace testutil
}  // namespace secrets
