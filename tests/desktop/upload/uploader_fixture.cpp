#include "tests/desktop/upload/uploader_fixture.h"

#include <random>
#include <thread>

#include "desktop/services/server_config.h"
#include "tests/support/temp_dir.h"

namespace quorbel::test {

UploaderFixture::UploaderFixture() {
  api.on("POST", "/recordings", [this](const RecordedRequest& r) {
    std::lock_guard lock(createsMutex);
    const std::string key = r.header("Idempotency-Key");
    auto [it, fresh] = recordingIds.emplace(key, "rec-" + std::to_string(recordingIds.size() + 1));
    (void)fresh;
    return ScriptedResponse{
        201, nlohmann::json{{"recording_id", it->second}, {"upload_token", "up-token"}, {"size_limit", 0}}
                 .dump()};
  });
}

UploaderFixture::~UploaderFixture() { uploader.reset(); }

UploaderEnvironment UploaderFixture::environment() {
  UploaderEnvironment env;
  env.main = &loop;
  env.queue = std::make_shared<platform::ThreadQueue>("uploader");
  env.timers = &loop;
  env.uploadTimer = &timer;
  env.clock = &st.clock;
  env.store = &st.store;
  env.status = &status;
  const ServerConfig servers{api.baseUrl(), api.baseUrl(), ingest.baseUrl(), api.baseUrl()};
  env.api = ApiClient(servers, ServerConfig::session(), ServerConfig::plainSession(), "linux/1.0",
                      st.dir.path());
  env.loggedIn = [this] { return loggedIn; };
  env.accessToken = [](std::function<void(Outcome<std::string>)> done) {
    done(Outcome<std::string>::success("access"));
  };
  env.captureProbe = [this] { return capturing; };
  env.wantsDelete = [this] { return wantsDelete; };
  env.makePathMonitor = [this] {
    auto sim = std::make_unique<platform::SimPathMonitor>(true);
    monitor = sim.get();
    return sim;
  };
  env.partDir = parts;
  return env;
}

void UploaderFixture::makeUploader() { uploader = std::make_unique<Uploader>(environment()); }

bool UploaderFixture::pump(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    loop.runPending();
    if (done()) return true;
    // The uploader's thread hands work to the main loop at any moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  loop.runPending();
  return done();
}

void UploaderFixture::waitForFlushes(std::uint64_t n) {
  ASSERT_TRUE(pump([&] { return uploader->flushesDone() >= n; })) << "flush " << n << " did not end";
  loop.runPending();
}

void UploaderFixture::flushAndWait() {
  const auto before = uploader->flushesDone();
  uploader->flushQueue();
  waitForFlushes(before + 1);

}

void UploaderFixture::advanceAndWait(double seconds) {
  const auto before = uploader->flushesDone();
  loop.advance(seconds);
  waitForFlushes(before + 1);
}

std::filesystem::path UploaderFixture::record(const std::string& name, std::size_t size) {
  static std::mt19937 random(7);
  std::string bytes(size, '\0');
  for (auto& b : bytes) b = static_cast<char>(random());
  const auto path = st.queue / name;
  writeFile(path, bytes);
  return path;
}

}  // namespace quorbel::test
