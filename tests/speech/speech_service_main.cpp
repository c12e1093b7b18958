// speech_service [DIR]: the local speech service as a process, for the demo.
// Serves synthesis and recognition over TLS on 127.0.0.1 with the demo
// scripts: synthesis answers each text with a tone, recognition answers with
// the text last synthesised, so a round trip shows the sentence again.
//
// With DIR, writes DIR/ca.pem (the CA that signed the server's certificate,
// for SSL_CERT_FILE) and DIR/host ("127.0.0.1:PORT", for VOLC_SPEECH_HOST),
// then prints "ready". Without DIR, prints "host=127.0.0.1:PORT" and
// "ca=<file>" instead. Runs until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/speech/asr_service.h"
#include "tests/speech/speech_server.h"
#include "tests/speech/tts_service.h"

int main(int argc, char** argv) {
  // Block the stop signals before any thread starts, then wait for them here.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);

  speechtest::SpeechServer server;
  speechtest::addTTSService(server);
  speechtest::addASRService(server, speechtest::asrDemoScript());
  if (auto st = server.start(); !st) {
    std::fprintf(stderr, "speech_service: %s\n", st.error().message().c_str());
    return 1;
  }
  const std::string caFile = speechtest::testCerts().caFile;
  if (argc > 1) {
    const std::filesystem::path dir = argv[1];
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    std::filesystem::copy_file(caFile, dir / "ca.pem", std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) {
      std::fprintf(stderr, "speech_service: %s: %s\n", (dir / "ca.pem").c_str(), ec.message().c_str());
      return 1;
    }
    std::ofstream(dir / "host") << server.hostPort() << "\n";
    std::printf("ready\n");
  } else {
    std::printf("host=%s\nca=%s\n", server.hostPort().c_str(), caFile.c_str());
  }
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stops, &sig);
  server.stop();
  return 0;
}
