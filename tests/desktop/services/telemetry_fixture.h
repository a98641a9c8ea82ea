#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/services/recordings_store_view.h"
#include "desktop/services/telemetry.h"
#include "platform/defaults/memory_defaults.h"
#include "platform/runloop/clock.h"
#include "platform/workspace/bundle_info.h"
#include "tests/support/fake_error_tracker.h"
#include "tests/support/temp_dir.h"

namespace quorbel::test {

// The recordings store as telemetry sees it, with figures a test sets.
class FakeRecordingsStore final : public RecordingsStoreView {
 public:
  std::vector<std::filesystem::path> files;
  std::int64_t fileBytes = 0;
  DiskSpace space;
  CanRecord can;
  std::vector<std::filesystem::path> notCall;

  std::vector<std::filesystem::path> list() override { return files; }
  std::int64_t bytes(const std::vector<std::filesystem::path>& f) override {
    return static_cast<std::int64_t>(f.size()) * fileBytes;
  }
  DiskSpace diskSpace() override { return space; }
  CanRecord canRecord() override { return can; }
  std::vector<std::filesystem::path> notCallFiles() override { return notCall; }
};

// Telemetry wired to a loopback tracker, in-memory defaults, an info
// dictionary a test writes, and virtual time.
class TelemetryTest : public ::testing::Test {
 protected:
  void SetUp() override { install(nlohmann::json{{"GlitchTipDSN", tracker.dsn()}}); }
  void TearDown() override { Telemetry::stop(); }

  void install(nlohmann::json info) {
    bundle = std::make_unique<platform::JsonBundleInfo>(std::move(info));
    Telemetry::Environment env;
    env.clock = &clock;
    env.defaults = &defaults;
    env.bundle = bundle.get();
    env.store = &store;
    env.crashFolder = dir / "crashes";
    env.permissions = [] { return std::map<std::string, std::string>{{"microphone", "granted"}}; };
    env.microphoneAuthorization = [] { return std::string("authorized"); };
    Telemetry::install(env);
  }

  void startWith(nlohmann::json info) {
    install(std::move(info));
    Telemetry::start();
  }

  // Everything reported so far, once it has reached the tracker.
  std::vector<TrackerItem> events() {
    EXPECT_TRUE(Telemetry::flush(10));
    return tracker.itemsOfType("event");
  }

  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (const auto& e : events()) {
      out.push_back(e.payload.contains("message") ? e.payload["message"]["formatted"].get<std::string>()
                                                  : std::string("<exception>"));
    }
    return out;
  }

  platform::ManualClock clock;
  platform::MemoryDefaults defaults;
  TempDir dir;
  FakeErrorTracker tracker;
  FakeRecordingsStore store;
  std::unique_ptr<platform::JsonBundleInfo> bundle;
};

}  // namespace quorbel::test
