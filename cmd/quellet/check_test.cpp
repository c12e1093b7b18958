// The two stages of the round trip, in-process. Down-sampling is tested in
// audio_test.cpp, the WAV file in file_output_test.cpp.
#include "cmd/quellet/check.h"

#include <gtest/gtest.h>

namespace quellet {
namespace {}  // namespace
}  // namespace quellet
