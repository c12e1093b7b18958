// What runTTS and runASR note about their own run when a caller asks for it
// (the probe report): monotonic time points around the existing steps and
// byte counts. Without a recorder the stages read no clock.
//
// TTSTimes is written by the calling thread only. ASRTimes is written by the
// calling thread (connected, firstResult, finalResult) and by the feeder
// (lastPacket, sentBytes); read it only after runASR has returned, which
// joins the feeder.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace quellet {

using StageClock = std::chrono::steady_clock;

struct TTSTimes {
  std::optional<StageClock::time_point> connected;   // StartTTS returned a session
  std::optional<StageClock::time_point> firstAudio;  // the first chunk was taken
  std::uint64_t audioBytes = 0;                      // every byte taken, also before an error
  bool finishedNormally = false;                     // see synthesisFinishedNormally
};

struct ASRTimes {
  std::optional<StageClock::time_point> connected;    // StartASR returned a session
  std::optional<StageClock::time_point> firstResult;  // the first result without error was taken
  std::optional<StageClock::time_point> lastPacket;   // the last audio packet went out (feeder)
  std::optional<StageClock::time_point> finalResult;  // the final result was taken
  std::uint64_t sentBytes = 0;                        // audio bytes of packets sent without error (feeder)
};

}  // namespace quellet
