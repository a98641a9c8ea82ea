// The search for an audio server while none answers, in virtual time: the
// reconnect's growing pauses, every server tried in order at each try, the
// first to answer taken, and the parts handed out at start reaching it.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio/audio_connector.h"
#include "platform/audio/audio_server_search.h"
#include "platform/audio/audio_system.h"
#include "platform/audio/sim/sim_audio_world.h"
#include "platform/runloop/manual_loop.h"
#include "tests/support/temp_dir.h"

namespace quorbel::platform {
namespace {

// A server that comes up at a given virtual time (never when negative); its
// world has one output device, the default.
struct FakeServer {
  std::string name;
  double upAt = -1;
  std::vector<double> tries;  // the times it was tried at
  std::shared_ptr<SimAudioWorld> world;
  std::string socket = {};  // when set, the server is up while this file exists
};

class AudioServerSearchTest : public ::testing::Test {
 protected:
  void SetUp() override { ::unsetenv("QUORBEL_SIM_WORLD"); }

  FakeServer& server(std::string name, double upAt) {
    servers.push_back(std::make_unique<FakeServer>(FakeServer{std::move(name), upAt, {}, nullptr}));
    return *servers.back();
  }

  std::vector<AudioConnector> connectors() {
    std::vector<AudioConnector> out;
    for (auto& s : servers) {
      FakeServer* fake = s.get();
      out.push_back({fake->name, [this, fake](double, AudioLog) -> std::optional<ConnectedAudio> {
                       const double now = clock.uptime() - base;
                       fake->tries.push_back(now);
                       const bool up = fake->socket.empty()
                                           ? fake->upAt >= 0 && now >= fake->upAt
                                           : std::filesystem::exists(fake->socket);
                       if (!up) return std::nullopt;
                       fake->world = std::make_shared<SimAudioWorld>(clock);
                       SimDeviceSpec speaker;
                       speaker.uid = fake->name + "-speaker";
                       speaker.outputChannels = {2};
                       fake->world->addDevice(speaker);
                       fake->world->setDefaultOutput(speaker.uid);
                       SimAudioWorld& w = *fake->world;
                       return ConnectedAudio{fake->world, AudioSystem{w, w, w.outputKeepAlive(),
                                                                      w.micAuthorization(),
                                                                      w.lidState()}};
                     },
                     fake->socket});
    }
    return out;
  }

  static AudioObjectID defaultOutput(const AudioHal& hal) {
    AudioObjectID out = 0;
    std::uint32_t size = sizeof(out);
    if (hal.getPropertyData(kAudioSystemObject, {selector::defaultOutputDevice}, size, &out) !=
        status::ok) {
      return 0;
    }
    return out;
  }

  ManualClock clock{0.0};
  ManualLoop loop{clock};
  double base = 0;  // the start of the case
  std::vector<std::unique_ptr<FakeServer>> servers;
};

// When each server comes up decides which one is taken, and when: each try
// asks every server in order, and the first that answers wins.
TEST_F(AudioServerSearchTest, TakesTheFirstServerThatAnswersAfterTheReconnectPauses) {
  struct Case {
    const char* label;
    double firstUp, secondUp;  // negative: never
    const char* taken;         // nullptr: none within the minute
    double at;
  };
  // Tries come at 0.5, 1.5, 3.5, 7.5, 12.5, 17.5, … (half a second, then
  // doubling up to five seconds).
  const Case cases[] = {
      {"the first server, ten seconds late", 10, -1, "first", 12.5},
      {"only the second server", -1, 3, "second", 3.5},
      {"both at once: the first in the list", 6, 6, "first", 7.5},
      {"the second earlier than the first", 30, 1, "second", 1.5},
      {"neither", -1, -1, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    servers.clear();
    base = clock.uptime();
    FakeServer& first = server("first", c.firstUp);
    FakeServer& second = server("second", c.secondUp);
    std::vector<std::pair<std::string, double>> found;
    AudioServerSearch search(loop, connectors(), 2.0, {}, [&](FirstAnswer answer) {
      found.emplace_back(answer.name, clock.uptime() - base);
    });
    loop.advance(60);
    if (c.taken == nullptr) {
      EXPECT_TRUE(found.empty());
      EXPECT_TRUE(search.searching());
      // Every five seconds once the pauses stop growing, both servers each time.
      EXPECT_EQ(first.tries, (std::vector<double>{0.5, 1.5, 3.5, 7.5, 12.5, 17.5, 22.5, 27.5, 32.5,
                                                  37.5, 42.5, 47.5, 52.5, 57.5}));
      EXPECT_EQ(second.tries, first.tries);
      search.stop();
      EXPECT_EQ(loop.advance(60), 0u) << "no try after the search stopped";
      continue;
    }
    ASSERT_EQ(found.size(), 1u) << "one server taken, and no try after it";
    EXPECT_EQ(found[0].first, c.taken);
    EXPECT_DOUBLE_EQ(found[0].second, c.at);
    EXPECT_FALSE(search.searching());
    EXPECT_EQ(first.tries.back(), c.at) << "the first server is asked at every try";
    if (std::string(c.taken) == "first") {
      EXPECT_TRUE(second.tries.empty() || second.tries.back() < c.at) << "no need to ask further";
    }
  }
}

// A server that starts between two tries is taken the moment it binds its
// socket, not at the next try: a login's PipeWire, late, in a runtime folder
// made only then. The socket is real; virtual time stands still meanwhile.
TEST_F(AudioServerSearchTest, TakesAServerTheMomentItsSocketAppears) {
  test::TempDir dir;
  const std::filesystem::path socket = dir / "run/user/pipewire-0";
  server("first", -1).socket = socket.string();
  server("second", -1).socket = (dir / "run/user/pulse/native").string();
  std::vector<std::pair<std::string, double>> found;
  AudioServerSearch search(loop, connectors(), 2.0, {}, [&](FirstAnswer answer) {
    found.emplace_back(answer.name, clock.uptime() - base);
  });
  loop.advance(2.0);
  ASSERT_EQ(servers[0]->tries, (std::vector<double>{0.5, 1.5}));

  std::filesystem::create_directories(socket.parent_path());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  EXPECT_TRUE(loop.runUntil([&] { return !found.empty(); })) << "not tried when the socket came";
  ::close(fd);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].first, "first");
  EXPECT_DOUBLE_EQ(found[0].second, 2.0) << "tried then, not at 3.5";
  EXPECT_FALSE(search.searching());
}

// The start with no server answering: what it hands out says no server
// answers and records nothing, until one answers; then the very parts
// handed out at start reach that server.
TEST_F(AudioServerSearchTest, ThePartsHandedOutAtStartReachTheServerThatAnswersLater) {
  server("first", 10);
  std::vector<std::string> lines;
  EXPECT_EQ(AudioSystem::chooseAtStart(connectors(), loop,
                                       [&](const std::string& line) { lines.push_back(line); }),
            "no audio server answered yet, trying again");
  const AudioSystem& audio = AudioSystem::current();
  EXPECT_FALSE(AudioSystem::serverAnswers());
  EXPECT_EQ(defaultOutput(audio.hal), 0u) << "nothing to record from";

  loop.advance(12);
  EXPECT_FALSE(AudioSystem::serverAnswers());
  loop.advance(1);
  EXPECT_TRUE(AudioSystem::serverAnswers());
  EXPECT_EQ(&AudioSystem::current(), &audio) << "the same parts as before";
  EXPECT_EQ(defaultOutput(audio.hal), servers[0]->world->deviceID("first-speaker"));
  EXPECT_EQ(lines, std::vector<std::string>{"звук: ответил first, теперь записываем через него"});

  // A server that answers at once is installed as it is, with no search.
  servers.clear();
  server("second", 0);
  EXPECT_EQ(AudioSystem::chooseAtStart(connectors(), loop), "second");
  EXPECT_TRUE(AudioSystem::serverAnswers());
  EXPECT_EQ(&AudioSystem::current().hal, servers[0]->world.get());
  EXPECT_EQ(loop.pendingCount(), 0u);
}

}  // namespace
}  // namespace quorbel::platform
