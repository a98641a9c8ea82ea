#pragma once
// What the tests of the real executable put into its home: a simulated
// world with a call, and a real recording waiting in the queue.
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "desktop/capture/aac_writer.h"

namespace quorbel::test {

// A call application ("us.zoom.xos", pid 4242) holds the microphone from
// `at` seconds after each start of the application on; both sides speak.
inline std::string callWorld(int at) {
  return R"({
    "micAuthorization": "authorized",
    "defaults": {"output": "Speakers", "input": "Mic"},
    "devices": [
      {"uid": "Speakers", "name": "Speakers", "transport": "bltn", "output": [2], "nominalRate": 48000},
      {"uid": "Mic", "name": "Microphone", "transport": "bltn", "input": [1], "nominalRate": 48000,
       "signal": {"kind": "speech", "amplitude": 0.3, "seed": 7}}
    ],
    "processes": [
      {"pid": 4242, "bundleID": "us.zoom.xos", "runningInput": false, "runningOutput": false,
       "inputDevices": ["Mic"], "signal": {"kind": "speech", "amplitude": 0.4, "seed": 3}}
    ],
    "timeline": [{"at": )" +
         std::to_string(at) + R"(, "pid": 4242, "runningInput": true, "runningOutput": true}]
  })";
}

// A real recording: three seconds of two tones. False when it failed.
inline bool writeTwoTones(const std::filesystem::path& file) {
  CaptureReports quiet{[](auto&&...) {}, [](auto&&...) {}, [](auto&&...) {}};
  AacWriter writer(file, quiet);
  std::vector<float> chunk(2 * 1440);
  for (int n = 0, at = 0; n < 100; ++n) {
    for (std::size_t i = 0; i < 1440; ++i, ++at) {
      chunk[2 * i] = 0.3f * static_cast<float>(std::sin(2 * M_PI * 440 * at / 48000.0));
      chunk[2 * i + 1] = 0.3f * static_cast<float>(std::sin(2 * M_PI * 1000 * at / 48000.0));
    }
    writer.append(chunk, 48000);
  }
  writer.close();
  return !writer.failed();
}

}  // namespace quorbel::test
