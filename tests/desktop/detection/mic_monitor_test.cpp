#include <cerrno>
#include <map>

#include <gtest/gtest.h>

#include "desktop/capture/capture_environment.h"
#include "desktop/detection/audio_processes.h"
#include "desktop/detection/browser_names.h"
#include "desktop/detection/mic_monitor.h"
#include "platform/audio/audio_switch.h"
#include "platform/audio/audio_system.h"
#include "platform/audio/sim/sim_audio_world.h"
#include "platform/process/sim_process_info.h"
#include "platform/workspace/sim_running_applications.h"
#include "tests/desktop/services/telemetry_fixture.h"

namespace quorbel {
namespace {

namespace p = platform;
using capture::AppChoice;

struct Proc {
  std::int32_t pid;
  std::optional<std::string> bundle;
  bool in = true;
  bool out = false;
  bool failPiri = false;
  bool failPiro = false;
};

class MicMonitorTest : public test::TelemetryTest {
 protected:
  void SetUp() override {
    startWith(nlohmann::json{{"GlitchTipDSN", tracker.dsn()}});
  }

  void addAll(const std::vector<Proc>& procs) {
    for (const auto& p : procs) {
      auto id = world.addProcess({p.pid, p.bundle, p.in, p.out, {}, {}});
      if (p.failPiri) world.failProperty(id, p::selector::processIsRunningInput);
      if (p.failPiro) world.failProperty(id, p::selector::processIsRunningOutput);
    }
  }

  std::vector<std::string> opsReported() {
    std::vector<std::string> ops;
    for (const auto& e : events()) ops.push_back(e.payload["tags"]["op"].get<std::string>());
    return ops;
  }

  p::SimAudioWorld world{clock};
  p::SimProcessInfo processes;
  p::SimRunningApplications apps;
  DesktopFacts facts{&world, &processes, &apps};
};

std::optional<std::string> nameOf(const std::optional<MicHolder>& h) {
  return h ? std::optional(h->name) : std::nullopt;
}

TEST_F(MicMonitorTest, PicksCandidateAndDeniedHolder) {
  struct Case {
    const char* name;
    std::vector<Proc> procs;
    std::map<std::string, AppChoice> choices;
    std::optional<std::string> candidate;
    std::optional<std::string> denied;
  };
  const std::vector<Case> cases = {
      {"the second of two call apps plays",
       {{11, "us.zoom.xos"}, {12, "com.microsoft.teams2", true, true}}, {}, "com.microsoft.teams2", {}},
      {"neither plays: the first in list order",
       {{11, "us.zoom.xos"}, {12, "com.microsoft.teams2"}}, {}, "us.zoom.xos", {}},
      {"dictation plus a call app",
       {{11, "com.apple.dictation", true, true}, {12, "us.zoom.xos"}}, {}, "us.zoom.xos",
       "com.apple.dictation"},
      {"two never-a-call holders: only the first is denied, no candidate",
       {{11, "com.apple.VoiceMemos"}, {12, "com.obsproject.obs-studio", true, true}}, {}, {},
       "com.apple.VoiceMemos"},
      {"the application's own process is never a holder", {{100, "com.quorbel.desktop", true, true}},
       {}, {}, {}},
      {"input not running or unreadable: not a holder",
       {{11, "us.zoom.xos", true, true, true}, {12, "com.microsoft.teams2", false, true},
        {13, "com.tinyspeck.slackmacgap"}},
       {}, "com.tinyspeck.slackmacgap", {}},
      {"an unreadable output flag counts as silent",
       {{11, "us.zoom.xos", true, true, false, true}, {12, "com.microsoft.teams2", true, true}}, {},
       "com.microsoft.teams2", {}},
      {"a choice flips the role both ways",
       {{11, "us.zoom.xos", true, true}, {12, "com.apple.VoiceMemos"}},
       {{"us.zoom.xos", AppChoice::never}, {"com.apple.VoiceMemos", AppChoice::record}},
       "com.apple.VoiceMemos", "us.zoom.xos"},
  };
  for (const auto& c : cases) {
    for (const auto& proc : c.procs) world.removeProcess(proc.pid);
    world.clearPropertyFailures();
    addAll(c.procs);
    int asked = 0;
    MicMonitor monitor{[&](const std::string& name) {
                         ++asked;
                         auto it = c.choices.find(name);
                         return it == c.choices.end() ? AppChoice::unasked : it->second;
                       },
                       facts};
    auto holders = monitor.currentMicHolders(100);
    EXPECT_EQ(nameOf(holders.candidate), c.candidate) << c.name;
    EXPECT_EQ(nameOf(holders.denied), c.denied) << c.name;
    for (const auto& proc : c.procs) world.removeProcess(proc.pid);
  }
}

TEST_F(MicMonitorTest, NamesHolders) {
  processes = p::SimProcessInfo({
      {300, {"", 0, std::nullopt, 299}},
      {301, {"", 0, std::nullopt, 301}},
      {310, {"/usr/lib/voip/voipd", 0, 1, std::nullopt}},
      {311, {"", EACCES, 1, std::nullopt}},
  });
  apps = p::SimRunningApplications({{299, "com.apple.Safari", "Safari", true, "17.1"}});
  addAll({{300, "com.apple.WebKit.GPU"},
          {301, "com.apple.WebKit.WebContent"},
          {302, "com.apple.WebKit.Networking"},
          {310, std::nullopt},
          {311, std::nullopt},
          {312, std::nullopt}});
  MicMonitor monitor{{}, facts};
  std::map<std::int32_t, std::string> names;
  for (const auto& proc : listAudioProcesses(world)) names[proc.pid] = monitor.holderName(proc);
  EXPECT_EQ(names, (std::map<std::int32_t, std::string>{
                       {300, "com.apple.Safari"},
                       {301, "com.apple.WebKit.WebContent"},
                       {302, "com.apple.WebKit.Networking"},
                       {310, "voipd"},
                       {311, "pid:311"},
                       {312, "pid:312"}}));
  world.failProperty(world.processID(312), p::selector::processPID);
  auto listed = listAudioProcesses(world);
  EXPECT_EQ(monitor.holderName(listed.back()), "pid:-1");

  // Only the unreadable path is reported; a gone process is silent.
  const auto got = events();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload["tags"]["op"], "detect.no_process_path");
  EXPECT_EQ(got[0].payload["extra"]["pid"], 311);
  EXPECT_EQ(got[0].payload["extra"]["errno"], EACCES);
}

TEST_F(MicMonitorTest, FindsProcessesAndRoles) {
  addAll({{42, "us.zoom.xos"}, {7, "com.Google.Chrome"}, {8, std::nullopt}});
  struct Case {
    const char* query;
    std::optional<std::int32_t> pid;
  };
  const Case cases[] = {{"42", 42}, {"+42", 42}, {"-1", std::nullopt}, {"43", std::nullopt},
                        {"99999999999", std::nullopt}, {"google.CHROME", 7}, {"ZOOM", 42},
                        {"+", std::nullopt}, {"", 42}};
  for (const auto& c : cases) {
    auto found = findAudioProcess(world, c.query);
    EXPECT_EQ(found ? std::optional(found->pid) : std::nullopt, c.pid) << c.query;
  }
  EXPECT_EQ(MicMonitor::role("us.zoom.xos", AppChoice::unasked), AppRole::call);
  EXPECT_EQ(MicMonitor::role("com.tinyspeck.slackmacgap", AppChoice::unasked), AppRole::messenger);
  EXPECT_EQ(MicMonitor::role("com.apple.VoiceMemos", AppChoice::record), AppRole::other);
  EXPECT_EQ(appRoleFromRaw(4), std::nullopt);
  EXPECT_TRUE(isBrowser("com.google.Chrome"));
  EXPECT_FALSE(isBrowser("us.zoom.xos"));
}

TEST_F(MicMonitorTest, PhoneMicrophoneHolders) {
  world.addDevice({"mac-mic", "MacBook Microphone", p::transport::builtIn, {1}});
  addAll({{20, "us.zoom.xos"}});
  world.updateProcess(20, [](p::SimProcessSpec& s) { s.inputDevices = {"mac-mic"}; });
  MicMonitor monitor{{}, facts};
  EXPECT_TRUE(monitor.phoneMicHolders().empty());

  world.addDevice({"wired", "Continuity", p::transport::continuityWired, {1}});
  world.addDevice({"named", "Anna's iPad Microphone", p::transport::usb, {1}});
  addAll({{21, "com.apple.FaceTime", false}, {22, "com.quorbel.desktop", false}});
  world.updateProcess(21, [](p::SimProcessSpec& s) { s.inputDevices = {"wired"}; });
  world.updateProcess(22, [](p::SimProcessSpec& s) { s.inputDevices = {"mac-mic", "named"}; });
  EXPECT_EQ(monitor.phoneMicHolders(),
            (std::vector<std::string>{"com.apple.FaceTime", "com.quorbel.desktop"}));

  // The capture engine asks the monitor over the audio system chosen at start.
  auto shared = std::make_shared<p::SimAudioWorld>(clock);
  shared->addDevice({"wired", "Continuity", p::transport::continuityWireless, {1}});
  shared->addProcess({30, std::string("us.zoom.xos"), true, false, {"wired"}, {}});
  p::AudioSystem::install(shared);
  EXPECT_EQ(CaptureEnvironment::standard().phoneMicHolders(), std::vector<std::string>{"us.zoom.xos"});
}


// Detection is blind when a server that is there does not give its list of
// processes, and that is told once in the process's life. A server that
// lists nobody has nothing playing: the quiet desktop of every start. While
// no server answers (the application started before any, or one restarts)
// the list is unknown, not empty: told then, the one report would be spent,
// and a real blindness later go untold. Polls a second apart in virtual
// time.
TEST_F(MicMonitorTest, OnlyAServerThatKeepsItsListIsReportedBlind) {
  addAll({{42, "us.zoom.xos"}});
  // No server yet: the stand-in world the application holds meanwhile.
  auto standIn = std::make_shared<p::SimAudioWorld>(clock);
  p::AudioSwitch relay(standIn, {*standIn, *standIn, standIn->outputKeepAlive(),
                                 standIn->micAuthorization(), standIn->lidState()});
  MicMonitor monitor{{}, {&relay, &processes, &apps}};
  auto pollFor = [&](int seconds) {
    std::optional<std::string> holder;
    for (int i = 0; i < seconds; ++i) {
      clock.advance(1.0);
      holder = nameOf(monitor.currentMicHolders(1).candidate);
    }
    return holder;
  };

  EXPECT_EQ(pollFor(10), std::nullopt) << "a late start";
  relay.switchTo(nullptr, {world, world, world.outputKeepAlive(), world.micAuthorization(),
                           world.lidState()});
  EXPECT_EQ(pollFor(2), "us.zoom.xos");
  world.failProperty(p::kAudioSystemObject, p::selector::processes, std::nullopt,
                     p::status::notRunning);
  EXPECT_EQ(pollFor(10), std::nullopt) << "a server restarting";
  world.clearPropertyFailures();
  world.restartServer();
  EXPECT_EQ(pollFor(2), "us.zoom.xos");
  EXPECT_TRUE(opsReported().empty());

  world.removeProcess(42);
  EXPECT_EQ(pollFor(10), std::nullopt) << "a server that lists nobody";
  EXPECT_TRUE(opsReported().empty()) << "nobody playing is no blindness";
  world.failProperty(p::kAudioSystemObject, p::selector::processes);
  EXPECT_EQ(pollFor(10), std::nullopt) << "a server that keeps its list";
  EXPECT_EQ(opsReported(), std::vector<std::string>{"detect.empty_process_list"});
}

}  // namespace
}  // namespace quorbel
