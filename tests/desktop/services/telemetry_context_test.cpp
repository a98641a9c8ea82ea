#include <gtest/gtest.h>

#include <chrono>

#include "tests/desktop/services/telemetry_fixture.h"

namespace quorbel::test {
namespace {

using nlohmann::json;

TEST_F(TelemetryTest, UntouchedBrowserFactsGiveNeutralSectionAndTags) {
  const json sections = Telemetry::contextSnapshot();
  EXPECT_EQ(sections["browser_ctx"], (json{{"source", "none"},
                                          {"site_kind", "none"},
                                          {"browser", ""},
                                          {"browser_version", ""},
                                          {"ax_permission", "not_asked"},
                                          {"site_decisions", 0}}));
  const auto tags = Telemetry::contextTags(sections);
  EXPECT_EQ(tags.at("site_kind"), "none");
  EXPECT_EQ(tags.at("ctx_source"), "none");
  EXPECT_EQ(tags.at("ax_permission"), "not_asked");
  EXPECT_EQ(tags.at("mic_permission"), "authorized");
  EXPECT_EQ(tags.at("auto_mode"), "semi");
  EXPECT_EQ(tags.at("can_record"), "yes");

  EXPECT_EQ(Telemetry::contextTags(json::object()),
            (std::map<std::string, std::string>{{"mic_permission", "unknown"},
                                                {"auto_mode", "unknown"},
                                                {"can_record", "no"},
                                                {"site_kind", "none"},
                                                {"ctx_source", "none"},
                                                {"ax_permission", "unknown"}}));
  // A value of another type counts as missing.
  EXPECT_EQ(Telemetry::contextTags({{"browser_ctx", {{"site_kind", 3}}}}).at("site_kind"), "none");
}

TEST_F(TelemetryTest, SettingsSectionReadsTheModeAsTheSettingsDo) {
  struct Case {
    std::optional<json> stored;
    const char* mode;
    bool autoRecording;
  } cases[] = {
      {std::nullopt, "semi", true}, {json(0), "off", false}, {json(1), "semi", true},
      {json(2), "full", true},      {json(3), "semi", true}, {json(-1), "semi", true},
      {json("2"), "semi", true},
  };
  Telemetry::start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    defaults.remove("autoMode");
    if (c.stored && c.stored->is_number()) defaults.setInteger("autoMode", c.stored->get<int>());
    if (c.stored && c.stored->is_string()) defaults.setString("autoMode", c.stored->get<std::string>());
    EXPECT_EQ(Telemetry::contextSnapshot()["quorbel_settings"]["auto_mode"], c.mode);
    Telemetry::heartbeat();
    const auto got = events();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().payload["extra"]["автозапись"], c.autoRecording);
    clock.advance(60);
  }
  const json s = Telemetry::contextSnapshot()["quorbel_settings"];
  EXPECT_EQ(s["delete_after_upload"], false);
  EXPECT_EQ(s["launch_at_login"], true);
  EXPECT_EQ(s["menubar_icon"], true);
  EXPECT_EQ(s["language"], "system");
}

TEST_F(TelemetryTest, QueueSectionRoundsItsFiguresAndIsCachedForTenSeconds) {
  const std::int64_t gib = 1LL << 30;
  store.files = {"a.m4a"};
  store.fileBytes = 1000;
  store.space = {static_cast<std::int64_t>(21.47 * static_cast<double>(gib)), 100 * gib};
  store.can = {false, "Мало места на диске"};
  json q = Telemetry::contextSnapshot()["queue"];
  EXPECT_EQ(q["pending_count"], 1);
  EXPECT_EQ(q["pending_bytes"], 1000);
  EXPECT_DOUBLE_EQ(q["free_gb"].get<double>(), 21.5);
  EXPECT_DOUBLE_EQ(q["free_fraction"].get<double>(), 0.215);
  EXPECT_DOUBLE_EQ(q["required_free_gb"].get<double>(), 2.0);
  EXPECT_EQ(q["can_record"], false);
  EXPECT_EQ(q["block_reason"], "Мало места на диске");

  store.files = {"a.m4a", "b.m4a"};
  clock.advance(3);
  EXPECT_EQ(Telemetry::contextSnapshot()["queue"]["pending_count"], 1);
  clock.advance(7);
  EXPECT_EQ(Telemetry::contextSnapshot()["queue"]["pending_count"], 2);

  // A suspend of a minute: the machine's clock stood still, the world did not.
  store.files = {"a.m4a", "b.m4a", "c.m4a"};
  clock.advance(1);
  EXPECT_EQ(Telemetry::contextSnapshot()["queue"]["pending_count"], 2);
  clock.sleep(60);
  EXPECT_EQ(Telemetry::contextSnapshot()["queue"]["pending_count"], 3);

  store.space = {};  // capacity unknown
  clock.advance(10);
  q = Telemetry::contextSnapshot()["queue"];
  EXPECT_EQ(q["free_gb"], -1);
  EXPECT_TRUE(q["free_gb"].is_number_integer());
  EXPECT_DOUBLE_EQ(q["free_fraction"].get<double>(), 1.0);
  EXPECT_DOUBLE_EQ(q["required_free_gb"].get<double>(), 0.0);
}

TEST_F(TelemetryTest, EveryReportCarriesTheFiveSectionsAndTheirTags) {
  defaults.setBool("lastSysAudioSeen", true);
  defaults.setString("language", "de");
  Telemetry::BrowserCtx::update([](auto& v) {
    v.source = "ax";
    v.siteKind = "call";
    v.browser = "org.mozilla.firefox";
    v.ax = "trusted";
    v.siteDecisions = 3;
  });
  Telemetry::start();
  Telemetry::warn("контекст", "test.context");
  const auto got = events();
  ASSERT_EQ(got.size(), 1u);
  const auto& e = got[0].payload;
  for (const char* section : {"permissions", "quorbel_settings", "queue", "machine", "browser_ctx"}) {
    EXPECT_TRUE(e["contexts"].contains(section)) << section;
  }
  EXPECT_EQ(e["contexts"]["permissions"]["system_audio_last_seen"], true);
  EXPECT_EQ(e["contexts"]["permissions"]["all"]["microphone"], "granted");
  EXPECT_EQ(e["contexts"]["quorbel_settings"]["language"], "de");
  EXPECT_EQ(e["contexts"]["browser_ctx"]["site_decisions"], 3);
  EXPECT_EQ(e["contexts"]["machine"]["translated"], false);
  EXPECT_GE(e["contexts"]["machine"]["cores"].get<int>(), 1);
  EXPECT_EQ(e["tags"]["site_kind"], "call");
  EXPECT_EQ(e["tags"]["ctx_source"], "ax");
  EXPECT_EQ(e["tags"]["ax_permission"], "trusted");
  EXPECT_EQ(e["tags"]["op"], "test.context");
}

TEST_F(TelemetryTest, HeartbeatSendsTheCountersWithWholeHours) {
  using C = Telemetry::Stats::Counter;
  store.notCall = {"x.m4a", "y.m4a"};
  Telemetry::start();
  Telemetry::Stats::bump(C::polls);
  Telemetry::Stats::bump(C::polls);
  Telemetry::Stats::bump(C::notCall);
  Telemetry::Stats::bump(C::siteQuestions);
  Telemetry::heartbeat();
  clock.advance(90 * 60);
  Telemetry::heartbeat();
  const auto got = events();
  ASSERT_EQ(got.size(), 2u);
  const auto& first = got[0].payload;
  EXPECT_EQ(first["message"]["formatted"], "пульс клиента");
  EXPECT_EQ(first["tags"]["op"], "heartbeat");
  EXPECT_EQ(first["extra"]["тиков_детекта"], 2);
  EXPECT_EQ(first["extra"]["не_созвон"], 1);
  EXPECT_EQ(first["extra"]["вопросов_про_сайт"], 1);
  EXPECT_EQ(first["extra"]["отправлено"], 0);
  EXPECT_EQ(first["extra"]["часов_работы"], 0);
  EXPECT_EQ(first["extra"]["отложено_не_созвон"], 2);
  EXPECT_EQ(got[1].payload["extra"]["часов_работы"], 1);
}

TEST_F(TelemetryTest, HoursOfWorkCountWallTimeAsleepIncluded) {
  Telemetry::start();
  Telemetry::heartbeat();  // the counters start here
  clock.advance(30 * 60);
  clock.sleep(2 * 3600);  // a night with the lid closed
  Telemetry::heartbeat();
  clock.setWallTime(clock.now() - std::chrono::hours(10));  // a clock set far back
  clock.advance(61);  // past the heartbeat's own rate gate
  Telemetry::heartbeat();
  const auto got = events();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].payload["extra"]["часов_работы"], 0);
  EXPECT_EQ(got[1].payload["extra"]["часов_работы"], 2);
  EXPECT_EQ(got[2].payload["extra"]["часов_работы"], 0);
}

}  // namespace
}  // namespace quorbel::test
