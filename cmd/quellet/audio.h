// The audio of the round trip: signed 16-bit little-endian mono PCM without
// header throughout, 24 kHz as synthesis delivers it and 16 kHz as
// recognition takes it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace quellet {

// Sample rates of the two halves of the round trip.
inline constexpr int kTTSRate = 24000;
inline constexpr int kASRRate = 16000;

// Keeps two of every three samples, unfiltered; a trailing odd byte is dropped.
std::vector<std::uint8_t> downsample24kTo16k(std::span<const std::uint8_t> in);

}  // namespace quellet
