// The connect id: the X-Api-Connect-Id of every speech connection, and the
// synthesis session's id.
//
// Thread safety: newConnectID may be called from any thread; it is as safe as
// the random source it is given (the system's is).
#pragma once

#include <functional>
#include <span>
#include <string>

#include "base/error.h"

namespace voice {

// Fills all of its argument with random bytes; false when it cannot.
using RandomSource = std::function<bool(std::span<unsigned char> out)>;

// 32 lowercase hexadecimal characters from 16 random bytes of `random`, or
// of the system's cryptographic source (RAND_bytes) when `random` is empty;
// "生成连接 id 失败: RAND_bytes" when the source fails (never an id of
// zeros).
base::Result<std::string> newConnectID(const RandomSource& random = {});

}  // namespace voice
