#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

// What an audio server has told us, in the shapes every server's model
// shares: text properties, what a connection says of its process, and one
// process as the server sees it. Plain data: the backends keep their own
// graph of the server under their lock and read these from it.
namespace quorbel::platform::audio_graph {

using Props = std::map<std::string, std::string>;

// A property as a decimal integer; absent when missing or not a plain
// decimal number that fits.
std::optional<std::int64_t> intProp(const Props& props, const std::string& key);
// A property as text; absent when missing or empty.
std::optional<std::string> textProp(const Props& props, const std::string& key);
// "true" or "1".
bool boolProp(const Props& props, const std::string& key);

// What a PulseAudio connection says of the process behind it. Nobody
// checked it: the server passes on the client's own report.
struct ProcessClaim {
  std::uint64_t clientSerial = 0;
  std::int32_t pid = -1;
  std::string binary;
};

// The process, as this machine numbers it, that a claim is proven to name:
// one of ours under that name; absent when nothing proves it.
using ClaimCheck = std::function<std::optional<std::int32_t>(const ProcessClaim&)>;

// One process as the audio server sees it.
struct ProcessFacts {
  std::string key;
  std::int32_t pid = -1;
  std::optional<std::string> bundleID;
  bool runningInput = false;
  bool runningOutput = false;
  // The server's own ids of the sources its recording streams take from.
  std::vector<std::uint32_t> inputDevices;
};

}  // namespace quorbel::platform::audio_graph
