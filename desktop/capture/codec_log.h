#pragma once

#include <string>

namespace quorbel {

// Keeps the codec library's own messages off the process's error output.
// Every failure it reports also comes back to us as an error code, which
// the writer, the store and the modes handle and tell in their own words;
// its lines ("moov atom not found" for a broken recording the store is
// meant to find) would only bury those.
void silenceCodecLog();

// The codec library's own words for one of its error codes.
std::string avErrorText(int code);

}  // namespace quorbel
