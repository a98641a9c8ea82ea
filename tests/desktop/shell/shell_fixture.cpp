#include "tests/desktop/shell/shell_fixture.h"

#include <algorithm>
#include <chrono>

#include "desktop/services/api_client.h"
#include "desktop/services/server_config.h"

namespace quorbel::test {

ShellFixture::ShellFixture() {
  // A big, empty disk: the store never refuses unless a case says so.
  call.store.env.volumeCapacity = [](const std::filesystem::path&) {
    return std::optional<DiskSpace>(DiskSpace{std::int64_t{500} << 30, std::int64_t{1000} << 30});
  };
  call.world.updateProcess(SimCall::callPid, [](platform::SimProcessSpec& spec) {
    spec.bundleID = "us.zoom.xos";
    spec.runningInput = false;
    spec.runningOutput = false;
  });
  bundle = std::make_unique<platform::JsonBundleInfo>(
      nlohmann::json{{"GlitchTipDSN", server.trackerDSN()}});
  Telemetry::Environment env;
  env.clock = &call.clock;
  env.defaults = &telemetryDefaults;
  env.bundle = bundle.get();
  env.crashFolder = home / "crashes";
  env.permissions = [] { return std::map<std::string, std::string>{}; };
  env.microphoneAuthorization = [] { return std::string("authorized"); };
  Telemetry::install(env);
  Telemetry::start();
  ApiClient api(ServerConfig{server.authBase(), server.apiBase(), server.ingestBase(), server.authBase()},
                ServerConfig::session(), ServerConfig::plainSession(), "linux/0.1+1", home.path());
  account = std::make_unique<Account>(
      Account::Services{call.loop, worker, call.clock, keychain, std::move(api), web, {}});
  monitor.choices = [](const std::string&) { return capture::AppChoice::unasked; };
  monitor.facts.hal = &call.world;
}

ShellFixture::~ShellFixture() {
  app.reset();
  Telemetry::stop();
}

void ShellFixture::makeApp() {
  ShellServices services{call.loop, call.clock,  shellUi != nullptr ? *shellUi : ui,
                         *account,  settings,    call.store,
                         defaults,  hal != nullptr ? *hal : call.world};
  services.systemEvents = &systemEvents;
  services.detection.currentMicHolders = [this](std::int32_t excluding) {
    const MicHolders found = monitor.currentMicHolders(excluding);
    HolderScan scan;
    if (found.candidate) scan.candidate = ShellHolder{found.candidate->proc, found.candidate->name};
    if (found.denied) scan.denied = ShellHolder{found.denied->proc, found.denied->name};
    return scan;
  };
  services.upload.flushQueue = [this] { ++flushes; };
  // As the uploader's: the watch starts once, whoever asks again.
  services.upload.startWatchingNetwork = [this] {
    if (networkWatches == 0) ++networkWatches;
  };
  services.upload.holdNotCall = [this](const std::filesystem::path& url) { heldNotCall.push_back(url); };
  services.makeEngine = [this] { return call.engine(); };
  services.ownPid = 1;
  services.version = "1.4";
  services.build = "57";
  if (configure) configure(services);
  app = std::make_unique<AppDelegate>(std::move(services), alerts);
}

void ShellFixture::launch() {
  if (!app) makeApp();
  app->applicationDidFinishLaunching();
  ASSERT_TRUE(settle([this] { return account->ready() && !ui.callsStartingWith("populate").empty(); }));
  // The launch task: loading the account, a token when signed in.
  settle([this] {
    return !ui.callsStartingWith("openLogin").empty() || flushes > 0;
  });
}

void ShellFixture::storeSignIn() {
  const auto pair = ApiClient(ServerConfig{server.authBase(), server.apiBase(), server.ingestBase(),
                                           server.authBase()},
                              ServerConfig::session(), ServerConfig::plainSession(), "linux/0.1+1",
                              home.path())
                        .login(kEmail, kPassword);
  keychain.set(*pair.refreshToken, "refresh");
  keychain.set(kEmail, "email");
}

void ShellFixture::holdMicrophone(bool on) {
  call.world.updateProcess(SimCall::callPid, [on](platform::SimProcessSpec& spec) {
    spec.runningInput = on;
    spec.runningOutput = on;
  });
}

void ShellFixture::run(double seconds) {
  constexpr double kStep = 0.35;
  while (seconds > 0) {
    const double step = std::min(seconds, kStep);
    call.loop.advance(step);
    seconds -= step;
    if (app && app->engine()) app->engine()->writtenSeconds();
  }
}

bool ShellFixture::settle(const std::function<bool()>& done) { return call.loop.runUntil(done); }

std::vector<nlohmann::json> ShellFixture::events() {
  Telemetry::event("контрольная точка", "test.checkpoint");
  EXPECT_TRUE(Telemetry::flush(10));
  std::vector<nlohmann::json> out;
  for (const auto& item : server.tracker().itemsOfType("event")) out.push_back(item.payload);
  return out;
}

const nlohmann::json* ShellFixture::eventWithOp(const std::vector<nlohmann::json>& all,
                                                const std::string& op) {
  for (const auto& event : all) {
    if (event.contains("tags") && event["tags"].value("op", "") == op) return &event;
    if (event.contains("extra") && event["extra"].value("op", "") == op) return &event;
  }
  return nullptr;
}

std::vector<std::string> ShellFixture::queued() const {
  std::vector<std::string> names;
  for (const auto& url : call.store.list()) names.push_back(url.filename().string());
  return names;
}

}  // namespace quorbel::test
