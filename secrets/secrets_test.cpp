/*
 * Tests sealing, opening and the base64 codec by comparing results, lengths and exact error texts.
 * Cases that call Encrypt and Decrypt directly share this process's one cipher, whose key comes
 * from the environment the tests run in, so they assume no particular key. Cases that need a known
 * key go through the passphrase helpers, which build a cipher for each call. How the shared cipher
 * behaves at first use can be seen only once per process, so those cases start the probe program
 * afresh and read its exit status, its output and its log.
 */
#include "secrets/secrets.h"

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "secrets/base64.h"
#include "secrets/secrets_testutil.h"
#include "tests/proc/child.h"

namespace {

using secrets::testutil::DecryptWithPassphrase;
using secrets::testutil::EncryptWithPassphrase;

// These texts repeat the messages in the sealing code word for word and are compared in full, so a
// change of wording there has to be made here too.
const std::string kAuthFailed = "cipher: message authentication failed";
const std::string kTooShort = "secrets: 密文长度不足";
// The whole log line without its date and time, which lines() strips before the comparison.
const std::string kWarning = "[secrets] VELMORAX_SECRET_KEY 未设置，使用开发默认密钥（生产环境务必设置！）";

std::string bytes(std::size_t n, char c = 'k') { return std::string(n, c); }

// A sealed text whose body is `n` arbitrary bytes.
std::string sealedOfBody(std::size_t n) { return "enc:1:" + secrets::base64RawURLEncode(bytes(n, '\x5a')); }

TEST(Secrets, SealedLengthAndRoundTrip) {
  struct Case {
    std::size_t n;
    std::size_t sealedLen;
  };
  // The lengths are written out so that they check the formula below as well as the code. For n =
  // 40 the body is 12 + 40 + 16 = 68 bytes, which take 91 characters, and the prefix makes 97.
  const Case cases[] = {{1, 45}, {2, 46}, {3, 48}, {4, 49}, {32, 86}, {40, 97}, {255, 384}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    // 0xfe never occurs in UTF-8, so this also shows that the plaintext is handled as raw bytes.
    const std::string plain = bytes(c.n, static_cast<char>(0xfe));
    auto sealed = secrets::Encrypt(plain);
    ASSERT_TRUE(sealed) << sealed.error().message();
    EXPECT_EQ(sealed->size(), c.sealedLen);
    // Adding 2 before dividing by 3 rounds up in integer arithmetic: n = 1 gives 118 / 3 = 39,
    // plus 6 is 45.
    EXPECT_EQ(sealed->size(), 6 + (4 * (c.n + 28) + 2) / 3);
    EXPECT_EQ(sealed->rfind("enc:1:", 0), 0u);
    EXPECT_EQ(sealed->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 6),
              std::string::npos);
    EXPECT_TRUE(secrets::IsEncrypted(*sealed));
    auto opened = secrets::Decrypt(*sealed);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_TRUE(*opened == plain);
  }
}

TEST(Secrets, TwoSealsOfOneTextDifferAndBothOpen) {
  const std::string plain = "sk-test-two-seals";
  auto a = secrets::Encrypt(plain);
  auto b = secrets::Encrypt(plain);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  // The first 16 characters after the prefix encode exactly the 12 nonce bytes, so this compares
  // the nonces alone. Equal nonces under one key would break AES-GCM.
  EXPECT_NE(a->substr(6, 16), b->substr(6, 16)) << "nonces repeat";
  for (const auto& s : {*a, *b}) {
    auto opened = secrets::Decrypt(s);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_TRUE(*opened == plain);
  }
}

TEST(Secrets, EncryptOfEmptyIsEmpty) {
  auto e = secrets::Encrypt("");
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, "");
}

TEST(Secrets, TextsWithoutThePrefixPassThrough) {
  struct Case {
    std::string text;
    bool sealed;
  };
  // "enc:1:" on its own is not sealed, since the sealed form must be longer than its prefix.
  // "enc:1:A" is, because the test looks at prefix and length and not at whether the body decodes.
  const Case cases[] = {
      {"", false},           {"plain-api-key", false}, {"enc:1:", false},      {"enc:1", false},  {"ENC:1:AAAA", false},
      {"Enc:1:AAAA", false}, {"enc:2:AAAA", false},    {" enc:1:AAAA", false}, {"enc:1:A", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(secrets::IsEncrypted(c.text), c.sealed);
    // Decrypt would try to decode this one and fail; MalformedSealedTextsFail covers that.
    if (c.sealed) continue;
    auto d = secrets::Decrypt(c.text);
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(*d, c.text);
  }
}

TEST(Secrets, MalformedSealedTextsFail) {
  auto good = secrets::Encrypt("sk-test-tamper");
  ASSERT_TRUE(good);
  std::string flipped = *good;
  // Index 20 is character 14 of the body, among the 16 that carry the nonce. Opening with a
  // changed nonce fails authentication just as a changed ciphertext does. Choosing between two
  // letters guarantees a real change.
  flipped[20] = flipped[20] == 'A' ? 'B' : 'A';
  std::string flippedTag = *good;
  // 'A' and 'Q' differ in a bit that is used even when the last group has only two characters. A
  // swap that touched just the unused low bits would decode to the same tag and still open.
  flippedTag.back() = flippedTag.back() == 'A' ? 'Q' : 'A';

  struct Case {
    std::string name;
    std::string stored;
    std::string error;  // exact text, or a prefix when `prefixOnly`
    bool prefixOnly;
  };
  // Error offsets count from the start of the body, after the prefix, so the "+" in "enc:1:ab+d"
  // is byte 2. A body under 12 bytes cannot hold a nonce and has its own message. From 12 to 27
  // bytes the tag does not fit, which is reported as an authentication failure. At 28 bytes the
  // ciphertext is empty and the tag itself is checked. Cutting 4 characters removes 3 bytes, so
  // the last 16 bytes left are no longer the tag.
  const Case cases[] = {
      {"one-character body", "enc:1:A", "illegal base64 data at input byte 0", false},
      {"11-byte body", sealedOfBody(11), kTooShort, false},
      {"12-byte body", sealedOfBody(12), kAuthFailed, false},
      {"20-byte body", sealedOfBody(20), kAuthFailed, false},
      {"27-byte body", sealedOfBody(27), kAuthFailed, false},
      {"28-byte body", sealedOfBody(28), kAuthFailed, false},
      {"padding", *good + "=", "illegal base64 data at input byte", true},
      {"padded group", "enc:1:" + secrets::base64RawURLEncode(bytes(13)) + "==", "illegal base64 data", true},
      {"plus", "enc:1:ab+d" + good->substr(10), "illegal base64 data at input byte 2", false},
      {"slash", "enc:1:a/cd" + good->substr(10), "illegal base64 data at input byte 1", false},
      {"space", "enc:1:abc d", "illegal base64 data at input byte 3", false},
      {"altered ciphertext", flipped, kAuthFailed, false},
      {"altered tag", flippedTag, kAuthFailed, false},
      {"truncated", good->substr(0, good->size() - 4), kAuthFailed, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = secrets::Decrypt(c.stored);
    ASSERT_FALSE(d);
    if (c.prefixOnly) {
      EXPECT_EQ(d.error().message().rfind(c.error, 0), 0u) << d.error().message();
    } else {
      EXPECT_EQ(d.error().message(), c.error);
    }
  }
}

TEST(Secrets, KeyIsTheDigestOfThePassphraseExactly) {
  // Sealed by an independent AES-GCM implementation: nonce 00..0b, key
  // SHA-256("golden passphrase ✓").
  const std::string golden = "enc:1:AAECAwQFBgcICQoLaTEEDo-o4fVgSbCfEIE_u1iuDmuz1Xc-X5mL4RTE6FEumjSu";
  // A fixed text pins the stored format: a change to key derivation, layout or encoding that still
  // round-trips would fail here, and would make values already stored unreadable.
  auto opened = DecryptWithPassphrase("golden passphrase ✓", golden);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(*opened, "sk-golden-0123456789");

  struct Case {
    std::string passphrase;
  };
  // The passphrase is hashed byte for byte, with no trimming or case folding. The empty one is
  // hashed as well, because the helper does not fall back to the development passphrase.
  const Case others[] = {{"golden passphrase ✓ "}, {" golden passphrase ✓"}, {"Golden passphrase ✓"}, {""}};
  for (const auto& c : others) {
    SCOPED_TRACE(c.passphrase);
    auto d = DecryptWithPassphrase(c.passphrase, golden);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), kAuthFailed);
  }
}

TEST(Secrets, AnotherPassphraseFailsAuthentication) {
  auto sealed = EncryptWithPassphrase("passphrase-one", "sk-test-other");
  ASSERT_TRUE(sealed);
  auto same = DecryptWithPassphrase("passphrase-one", *sealed);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, "sk-test-other");
  auto other = DecryptWithPassphrase("passphrase-two", *sealed);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), kAuthFailed);
  // The process-wide cipher uses neither passphrase.
  auto global = secrets::Decrypt(*sealed);
  ASSERT_FALSE(global);
  EXPECT_EQ(global.error().message(), kAuthFailed);
}

TEST(Base64RawURL, Decode) {
  struct Case {
    std::string in;
    std::string out;
    std::string error;  // empty: success
  };
  // In "QUJDR\n" the lone "R" is detected only after the line break has been read, so the error
  // names byte 5 and not 4. The last case passes its length because a plain literal would end at
  // the NUL and leave a valid "QU".
  const Case cases[] = {
      {"", "", ""},
      {"QQ", "A", ""},
      {"QUI", "AB", ""},
      {"QUJD", "ABC", ""},
      {"QR", "A", ""},  // unused low bits need not be zero
      {"QUJ", "AB", ""},
      {"-_-_", "\xfb\xff\xbf", ""},
      {"QU\nJD\r\nRA", "ABCD", ""},  // line breaks are skipped
      {"\n", "", ""},
      {"Q", "", "illegal base64 data at input byte 0"},
      {"QUJDR", "", "illegal base64 data at input byte 4"},
      {"QUJDR\n", "", "illegal base64 data at input byte 5"},
      {"QQ==", "", "illegal base64 data at input byte 2"},
      {"+/", "", "illegal base64 data at input byte 0"},
      {"QUJD/w", "", "illegal base64 data at input byte 4"},
      {"QU\tJD", "", "illegal base64 data at input byte 2"},
      {std::string("QU\0JD", 5), "", "illegal base64 data at input byte 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = secrets::base64RawURLDecode(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.out);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(Base64RawURL, EncodeRoundTripsEveryByte) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(secrets::base64RawURLEncode(""), "");
  // These three bytes split into the values 62, 63, 62, 63, the two places where this alphabet
  // differs from standard base64.
  EXPECT_EQ(secrets::base64RawURLEncode("\xfb\xff\xbf"), "-_-_");
  EXPECT_EQ(secrets::base64RawURLEncode("ABCD"), "QUJDRA");
  // Taking the last n bytes covers lengths 0 to 256, and with them final groups of one, two and
  // three bytes; the full length includes every byte value.
  for (std::size_t n = 0; n <= all.size(); ++n) {
    const std::string in = all.substr(all.size() - n);
    const std::string enc = secrets::base64RawURLEncode(in);
    ASSERT_EQ(enc.size(), (4 * n + 2) / 3);
    auto dec = secrets::base64RawURLDecode(enc);
    ASSERT_TRUE(dec);
    ASSERT_EQ(*dec, in) << n;
  }
}

// --- The process-wide cipher, each case in a fresh child process ----------

struct ProbeRun {
  int status = -1;  // exit status, or -1 when the child did not exit normally
  std::string out;
  std::string err;
};

// Runs the probe with VELMORAX_SECRET_KEY removed from the environment.
ProbeRun runProbe(std::vector<std::string> args) {
  // The program path goes first, as argv[0], so the probe finds its mode in argv[1].
  args.insert(args.begin(), SECRETS_PROBE_BIN);
  proctest::Child child(args, proctest::inheritEnv({"VELMORAX_SECRET_KEY"}));
  ProbeRun run;
  // The status stays -1 here, so the caller's check for 0 fails instead of reading empty output as
  // a result.
  if (!child.started()) return run;
  run.status = child.wait(std::chrono::seconds(60)).code;
  run.out = child.out();
  run.err = child.err();
  return run;
}

// The log lines (date and time prefix removed) and MARK lines of `err`.
std::vector<std::string> lines(const std::string& err) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < err.size()) {
    std::size_t end = err.find('\n', start);
    // A last line without a newline is kept; start then passes the end and the loop stops. Blank
    // lines are kept too, so unexpected output shows up in the comparisons.
    if (end == std::string::npos) end = err.size();
    std::string line = err.substr(start, end - start);
    // "2026/12/20 18:39:54 " is 20 bytes.
    if (line != "MARK" && line.size() > 20 && line[4] == '/' && line[13] == ':') line = line.substr(20);
    out.push_back(line);
    start = end + 1;
  }
  return out;
}

// With no newline, find gives npos and the whole text is returned.
std::string firstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

TEST(SecretsProcessCipher, FallbackPassphraseIsReadAtFirstUseAndLoggedOnce) {
  ProbeRun run = runProbe({"lazy", "sk-probe-fallback"});
  // Another status names the step that failed: 10 or 11 for a call before MARK, 13 for the Encrypt
  // after it.
  ASSERT_EQ(run.status, 0) << run.err;
  // Nothing before MARK: Encrypt("") and Decrypt of unsealed texts neither
  // log nor build the cipher.
  EXPECT_EQ(lines(run.err), (std::vector<std::string>{"MARK", kWarning}));
  const std::string sealed = firstLine(run.out);
  // Opening the text here with the development passphrase proves which key the child used, beyond
  // what its log says.
  auto opened = DecryptWithPassphrase(secrets::testutil::devPassphrase(), sealed);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(*opened, "sk-probe-fallback");
}

TEST(SecretsProcessCipher, PassphraseSetBeforeFirstUseIsTheKey) {
  // The probe sets VELMORAX_SECRET_KEY only after the calls that must not
  // touch the cipher; had any of them built it, the fallback would be in use.
  ProbeRun run = runProbe({"lazy", "sk-probe-env", "probe passphrase from env"});
  ASSERT_EQ(run.status, 0) << run.err;
  // A key that is set produces no warning, so MARK stands alone.
  EXPECT_EQ(lines(run.err), (std::vector<std::string>{"MARK"}));
  const std::string sealed = firstLine(run.out);
  auto opened = DecryptWithPassphrase("probe passphrase from env", sealed);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(*opened, "sk-probe-env");
  // The text must not open under the fallback, which rules out a key that ignores the variable.
  EXPECT_FALSE(DecryptWithPassphrase(secrets::testutil::devPassphrase(), sealed));
}

TEST(SecretsProcessCipher, ConcurrentFirstCallsInitialiseOnce) {
  // Each round needs a new process, since a process has just one first use; repeating it gives the
  // threads more chances to collide.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Of the 16 threads, 8 start with Encrypt and 8 with Decrypt, so either call may be the one
    // that builds the cipher.
    ProbeRun run = runProbe({"concurrent", "16"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "ok\n");
    // The warning is logged while the cipher is being built, so exactly one line means the
    // passphrase was read once for all threads.
    EXPECT_EQ(lines(run.err), (std::vector<std::string>{kWarning}));
  }
}

}  // namespace
