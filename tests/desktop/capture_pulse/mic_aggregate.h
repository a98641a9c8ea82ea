#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "platform/audio/audio_hal.h"

namespace quorbel::test {

// An aggregate of the private server's speaker and microphone named `uid`,
// tried again while the server's devices are still being listed; 0 when
// none could be made.
inline platform::AudioObjectID microphoneAggregate(platform::AudioHal& hal, const std::string& uid) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    platform::AggregateDeviceDescription description;
    description.uid = uid;
    description.mainSubDevice = "test-speaker";
    description.subDevices = {{"test-speaker", false}, {"test-microphone", true}};
    platform::AudioObjectID aggregate = 0;
    if (hal.createAggregateDevice(description, aggregate) == platform::status::ok) return aggregate;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return 0;
}

}  // namespace quorbel::test
