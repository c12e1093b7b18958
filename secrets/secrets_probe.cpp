// Child process of secrets_test: exercises the process-wide cipher from a
// fresh start. Output protocol (read by the test):
//   stdout: one result per line
//   stderr: whatever the process logger writes, plus "MARK" lines written
//           directly, so the test can tell when a log line appeared.
//
//   secrets_probe lazy PLAIN [PASSPHRASE]
//     Calls that must not touch the cipher, then "MARK", then (when given)
//     sets VELMORAX_SECRET_KEY=PASSPHRASE, then prints Encrypt(PLAIN).
//   secrets_probe concurrent THREADS
//     THREADS threads make their first call at the same moment, half of them
//     Encrypt, half Decrypt of a text sealed under the development
//     passphrase; prints "ok" when every call gave the right answer.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "secrets/secrets.h"
#include "secrets/secrets_testutil.h"

namespace {

void mark() {
  constexpr std::string_view kMark = "MARK\n";
  if (::write(STDERR_FILENO, kMark.data(), kMark.size()) < 0) std::exit(3);
}

int lazy(int argc, char** argv) {
  if (argc < 3) return 2;
  // None of these may read the passphrase or build the cipher.
  if (auto e = secrets::Encrypt(""); !e || !e->empty()) return 10;
  for (std::string_view s : {"", "plain-key", "enc:1:", "ENC:1:AAAA", "enc:2:AAAA"}) {
    auto d = secrets::Decrypt(s);
    if (!d || *d != s) return 11;
  }
  mark();
  if (argc >= 4 && ::setenv("VELMORAX_SECRET_KEY", argv[3], 1) != 0) return 12;
  auto sealed = secrets::Encrypt(argv[2]);
  if (!sealed) return 13;
  std::printf("%s\n", sealed->c_str());
  return 0;
}

int concurrent(int argc, char** argv) {
  if (argc < 3) return 2;
  const int n = std::atoi(argv[2]);
  const std::string plain = "sk-probe-concurrent";
  auto sealed = secrets::testutil::EncryptWithPassphrase(secrets::testutil::devPassphrase(), plain);
  if (!sealed) return 20;

  std::atomic<int> waiting{n};
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      waiting.fetch_sub(1);
      while (waiting.load() > 0) std::this_thread::yield();
      if (i % 2 == 0) {
        auto e = secrets::Encrypt(plain);
        if (!e) return;
        auto d = secrets::Decrypt(*e);
        if (d && *d == plain) good.fetch_add(1);
      } else {
        auto d = secrets::Decrypt(*sealed);
        if (d && *d == plain) good.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  if (good.load() != n) return 21;
  std::printf("ok\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string_view mode = argv[1];
  if (mode == "lazy") return lazy(argc, argv);
  if (mode == "concurrent") return concurrent(argc, argv);
  return 2;
}
