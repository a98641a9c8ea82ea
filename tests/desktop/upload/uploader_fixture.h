#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/upload/upload_status.h"
#include "desktop/upload/uploader.h"
#include "platform/network/sim_path_monitor.h"
#include "platform/runloop/manual_loop.h"
#include "platform/runloop/thread_queue.h"
#include "tests/desktop/capture/store_fixture.h"
#include "tests/support/fake_ingest.h"
#include "tests/support/loopback_server.h"
#include "tests/support/virtual_upload_timer.h"

namespace quorbel::test {

// The real uploader on its own thread, with the main loop and the retry
// timer in virtual time, a recordings store over a temporary folder, the
// fake ingest service and a loopback API that makes one recording per
// Idempotency-Key.
class UploaderFixture : public ::testing::Test {
 protected:
  UploaderFixture();
  ~UploaderFixture() override;

  UploaderEnvironment environment();
  void makeUploader();
  // Asks for a flush and runs the main loop until a flush has ended.
  void flushAndWait();
  // Runs the main loop's due work while the uploader's thread works, until
  // `done` holds (false after `limit` of real time).
  bool pump(const std::function<bool()>& done,
            std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Runs the main loop until `n` flushes in all have ended.
  void waitForFlushes(std::uint64_t n);
  // Moves virtual time on, then waits for the flush the retry starts.
  void advanceAndWait(double seconds);
  // A queued recording of `size` random bytes.
  std::filesystem::path record(const std::string& name, std::size_t size = 200 * 1024);
  std::vector<std::filesystem::path> queued() const { return st.store.list(); }
  // Requests the API server received to create recordings.
  std::size_t creates() const { return api.requestsTo("POST", "/recordings").size(); }

  StoreFixture st;
  platform::ManualLoop loop{st.clock};
  FakeIngest ingest{st.dir / "ingest", {.partSize = 64 * 1024}};
  LoopbackServer api;
  VirtualUploadTimer timer;
  std::vector<std::pair<std::string, std::string>> notices;  // title, body
  UploadStatus status{UploadStatus::Environment{
      &st.clock, [this](const std::string& t, const std::string& b) { notices.emplace_back(t, b); },
      [this] { return static_cast<int>(st.store.list().size()); },
      [this](UploadBlock block, int) { blockedEvents.push_back(block); }}};
  std::vector<UploadBlock> blockedEvents;
  bool loggedIn = true;
  bool wantsDelete = false;
  bool capturing = false;
  platform::SimPathMonitor* monitor = nullptr;  // owned by the uploader once watched
  std::filesystem::path parts = st.dir / "parts";
  std::mutex createsMutex;
  std::map<std::string, std::string> recordingIds;  // by Idempotency-Key
  std::unique_ptr<Uploader> uploader;
};

}  // namespace quorbel::test
