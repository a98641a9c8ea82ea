#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "desktop/detection/app_choice_store.h"
#include "desktop/services/telemetry.h"
#include "tests/desktop/services/telemetry_fixture.h"

namespace quorbel::test {

// Telemetry reporting to the loopback tracker, in-memory defaults and a
// manual clock: what the choice store and its users need.
class ChoiceTest : public TelemetryTest {
 protected:
  void SetUp() override {
    TelemetryTest::SetUp();
    Telemetry::start();
  }

  // The ops of every report so far, in order.
  std::vector<std::string> reportedOps() {
    std::vector<std::string> ops;
    for (const auto& e : events()) ops.push_back(e.payload["tags"]["op"].get<std::string>());
    return ops;
  }

  static platform::Clock::WallTime at(double secondsSince1970) {
    return platform::Clock::WallTime(std::chrono::duration_cast<platform::Clock::WallTime::duration>(
        std::chrono::duration<double>(secondsSince1970)));
  }
};

}  // namespace quorbel::test
