#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "browsergate.h"

namespace quorbel::core {
namespace {

constexpr const char* kChrome = "com.google.Chrome";

SiteObs markerAt(const char* site) { return SiteObs{site, TabSource::Marker}; }
SiteObs activeTab() { return SiteObs{std::nullopt, TabSource::ActiveTab}; }

class BrowserGateTest : public ::testing::Test {
 protected:
  // A supported gate whose browser holder appeared at `t`.
  void startBrowser(double t) {
    gate.setSupported(true);
    gate.observeHolder(kChrome, t);
  }
  // Takes the request at `t` and answers it at once.
  bool readAt(double t, ReadAnswer answer) {
    const auto token = gate.takeReadRequest(t);
    if (!token) return false;
    gate.setRead(*token, std::move(answer), t);
    return true;
  }

  BrowserGate gate;
};

TEST_F(BrowserGateTest, OnlyBrowserHoldersOpenAPeriod) {
  EXPECT_EQ(gate.epoch(), 1u);
  gate.setSupported(true);
  gate.observeHolder("us.zoom.xos", 1.0);
  EXPECT_EQ(gate.holder(), std::nullopt);
  EXPECT_EQ(gate.epoch(), 1u);  // absent to absent: no change
  EXPECT_EQ(gate.takeReadRequest(1.0), std::nullopt);

  gate.observeHolder(kChrome, 2.0);
  EXPECT_EQ(gate.holder(), kChrome);
  EXPECT_EQ(gate.epoch(), 2u);
  EXPECT_EQ(gate.holderSince(), 2.0);
  gate.observeHolder(kChrome, 3.0);  // same bytes: same period
  EXPECT_EQ(gate.epoch(), 2u);
  EXPECT_EQ(gate.holderSince(), 2.0);
  gate.observeHolder("org.mozilla.firefox", 4.0);
  EXPECT_EQ(gate.epoch(), 3u);
  gate.observeHolder(std::nullopt, 5.0);
  EXPECT_EQ(gate.epoch(), 4u);
  EXPECT_EQ(gate.holder(), std::nullopt);
}

TEST_F(BrowserGateTest, WithoutReadingPermissionNothingIsAskedOrAwaited) {
  gate.observeHolder(kChrome, 0.0);
  EXPECT_EQ(gate.takeReadRequest(0.0), std::nullopt);
  EXPECT_EQ(gate.takeReadRequest(10.0), std::nullopt);
  EXPECT_EQ(gate.startGate(0.0), StartGate::IfFresh);
}

TEST_F(BrowserGateTest, UnansweredRequestsAreRepeatedAtQuarterSeconds) {
  startBrowser(10.0);
  const auto first = gate.takeReadRequest(10.0);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, gate.epoch());
  EXPECT_EQ(gate.takeReadRequest(10.2), std::nullopt);
  EXPECT_EQ(gate.takeReadRequest(10.25), first);
  EXPECT_EQ(gate.startGate(11.49), StartGate::Wait);
  EXPECT_EQ(gate.startGate(11.5), StartGate::IfFresh);
}

TEST_F(BrowserGateTest, AnswersForAnEarlierPeriodAreDropped) {
  startBrowser(0.0);
  const auto old = gate.takeReadRequest(0.0);
  ASSERT_TRUE(old);
  gate.observeHolder("org.mozilla.firefox", 0.1);
  gate.setRead(*old, ReadAnswer::read(markerAt("meet.google.com")), 0.2);
  EXPECT_EQ(gate.reads(), 0u);
  EXPECT_EQ(gate.context().state, GateContext::State::NotRead);

  const auto current = gate.takeReadRequest(0.2);
  ASSERT_TRUE(current);
  gate.resetCapture();
  gate.setRead(*current, ReadAnswer::unreadable(), 0.3);
  EXPECT_EQ(gate.reads(), 0u);
  EXPECT_EQ(gate.context().state, GateContext::State::NotRead);
}

TEST_F(BrowserGateTest, MarkerSiteDecidesTheStart) {
  struct Case {
    const char* site;
    Choice choice;
    StartGate gate;
    SiteKind kind;
  } const cases[] = {
      {"meet.google.com", Choice::None, StartGate::Call, SiteKind::Call},
      {"web.telegram.org", Choice::None, StartGate::IfFresh, SiteKind::Messenger},
      {"chatgpt.com", Choice::None, StartGate::NotCall, SiteKind::NotCall},
      {"example.org", Choice::None, StartGate::IfFresh, SiteKind::Unknown},
      {"example.org", Choice::Record, StartGate::Call, SiteKind::Call},
      {"meet.google.com", Choice::Never, StartGate::NotCall, SiteKind::NotCall},
  };
  for (const auto& c : cases) {
    BrowserGate g;
    g.setSupported(true);
    g.observeHolder(kChrome, 0.0);
    g.setChoice(c.site, c.choice);
    g.setRead(*g.takeReadRequest(0.0), ReadAnswer::read(markerAt(c.site)), 0.1);
    EXPECT_EQ(g.startGate(0.1), c.gate) << c.site;
    const auto marker = g.marker();
    ASSERT_TRUE(marker) << c.site;
    EXPECT_EQ(marker->site, c.site);
    EXPECT_EQ(marker->kind, c.kind) << c.site;
  }
}

TEST_F(BrowserGateTest, SettledMarkerSitesAreNotReadAgain) {
  startBrowser(0.0);
  ASSERT_TRUE(readAt(0.0, ReadAnswer::read(markerAt("meet.google.com"))));
  EXPECT_EQ(gate.takeReadRequest(1000.0), std::nullopt);
}

TEST_F(BrowserGateTest, NotCallMarkerSitesAreCheckedAgainAfterTenSeconds) {
  startBrowser(0.0);
  ASSERT_TRUE(readAt(0.0, ReadAnswer::read(markerAt("chatgpt.com"))));
  EXPECT_EQ(gate.takeReadRequest(9.9), std::nullopt);
  ASSERT_TRUE(gate.takeReadRequest(9.95));

  // A site the user chose never is checked again the same way.
  BrowserGate g;
  g.setSupported(true);
  g.observeHolder(kChrome, 0.0);
  g.setChoice("example.org", Choice::Never);
  g.setRead(*g.takeReadRequest(0.0), ReadAnswer::read(markerAt("example.org")), 0.0);
  EXPECT_EQ(g.takeReadRequest(9.9), std::nullopt);
  EXPECT_TRUE(g.takeReadRequest(9.95));
}

TEST_F(BrowserGateTest, AnswerWithoutSiteKeepsTheMarkerSite) {
  startBrowser(0.0);
  ASSERT_TRUE(readAt(0.0, ReadAnswer::read(markerAt("chatgpt.com"))));
  ASSERT_TRUE(readAt(10.0, ReadAnswer::read(activeTab())));
  EXPECT_EQ(gate.markerSite(), "chatgpt.com");
  EXPECT_EQ(gate.context().at, 10.0);
  ASSERT_TRUE(readAt(20.0, ReadAnswer::read(std::nullopt)));
  EXPECT_EQ(gate.markerSite(), "chatgpt.com");
  EXPECT_EQ(gate.context().at, 20.0);
  // A different marker site replaces it.
  ASSERT_TRUE(readAt(30.0, ReadAnswer::read(markerAt("meet.google.com"))));
  EXPECT_EQ(gate.markerSite(), "meet.google.com");
  EXPECT_EQ(gate.startGate(30.0), StartGate::Call);
  // Unreadable tabs do replace it.
  gate.setRead(gate.epoch(), ReadAnswer::unreadable(), 31.0);
  EXPECT_EQ(gate.markerSite(), std::nullopt);
}

TEST_F(BrowserGateTest, UnreadableTabsStopTheReadsAndTheWait) {
  startBrowser(0.0);
  ASSERT_TRUE(readAt(0.0, ReadAnswer::unreadable()));
  EXPECT_EQ(gate.context().state, GateContext::State::Unreadable);
  EXPECT_EQ(gate.startGate(0.1), StartGate::IfFresh);
  EXPECT_EQ(gate.takeReadRequest(100.0), std::nullopt);
  EXPECT_EQ(gate.currentSource(), std::nullopt);
}

TEST_F(BrowserGateTest, ReadsWithoutMarkerArePacedAndCappedAtFive) {
  startBrowser(0.0);
  // Early rule while the holder is new: 0.25 s after the last answer.
  ASSERT_TRUE(readAt(0.0, ReadAnswer::read(activeTab())));
  EXPECT_EQ(gate.takeReadRequest(0.2), std::nullopt);
  ASSERT_TRUE(readAt(0.25, ReadAnswer::read(activeTab())));
  ASSERT_TRUE(readAt(0.5, ReadAnswer::read(activeTab())));
  EXPECT_EQ(gate.startGate(1.0), StartGate::Wait);
  EXPECT_EQ(gate.currentSource(), TabSource::ActiveTab);
  // Late rule from 1.5 s on: 1.95 s after the last answer.
  EXPECT_EQ(gate.takeReadRequest(2.4), std::nullopt);
  ASSERT_TRUE(readAt(2.45, ReadAnswer::read(activeTab())));
  EXPECT_EQ(gate.startGate(2.45), StartGate::IfFresh);
  ASSERT_TRUE(readAt(4.4, ReadAnswer::read(activeTab())));
  EXPECT_EQ(gate.reads(), 5u);
  EXPECT_EQ(gate.takeReadRequest(100.0), std::nullopt);
  // A new holder period starts counting again.
  gate.observeHolder("org.mozilla.firefox", 101.0);
  EXPECT_TRUE(gate.takeReadRequest(101.0));
}

TEST_F(BrowserGateTest, NoTabFoundKeepsTheEarlyPace) {
  startBrowser(0.0);
  for (double t : {0.0, 5.0, 5.25, 5.5, 5.75}) {
    ASSERT_TRUE(readAt(t, ReadAnswer::read(std::nullopt))) << t;
  }
  EXPECT_EQ(gate.reads(), 5u);
  EXPECT_EQ(gate.takeReadRequest(50.0), std::nullopt);
  EXPECT_EQ(gate.currentSource(), std::nullopt);
}

TEST_F(BrowserGateTest, ResetForgetsTheHolderButKeepsChoicesAndPermission) {
  startBrowser(5.0);
  gate.setChoice("example.org", Choice::Record);
  gate.setOnce("other.example", Choice::Never);
  ASSERT_TRUE(readAt(5.0, ReadAnswer::read(markerAt("example.org"))));
  const uint64_t epoch = gate.epoch();
  gate.resetCapture();
  EXPECT_EQ(gate.epoch(), epoch + 1);
  EXPECT_EQ(gate.holder(), std::nullopt);
  EXPECT_EQ(gate.holderSince(), 0.0);
  EXPECT_EQ(gate.reads(), 0u);
  EXPECT_EQ(gate.marker(), std::nullopt);
  EXPECT_TRUE(gate.supported());
  EXPECT_EQ(gate.choice("example.org"), Choice::Record);
  EXPECT_EQ(gate.choice("other.example"), Choice::Never);
  // The same browser is a new holder period after a reset.
  gate.observeHolder(kChrome, 6.0);
  EXPECT_EQ(gate.epoch(), epoch + 2);
  EXPECT_EQ(gate.startGate(6.0), StartGate::Wait);
}

TEST_F(BrowserGateTest, OneTimeChoicesWinAndCanBeCleared) {
  gate.setChoice("example.org", Choice::Record);
  gate.setOnce("example.org", Choice::Never);
  EXPECT_EQ(gate.choice("example.org"), Choice::Never);
  EXPECT_TRUE(gate.hasOnceChoices());
  gate.clearOnce();
  EXPECT_FALSE(gate.hasOnceChoices());
  EXPECT_EQ(gate.choice("example.org"), Choice::Record);
  gate.setChoice("example.org", Choice::None);
  EXPECT_EQ(gate.choice("example.org"), Choice::None);
  // Sites compare as whole strings.
  gate.setChoice("Example.org", Choice::Never);
  EXPECT_EQ(gate.choice("example.org"), Choice::None);
  EXPECT_EQ(gate.choice("a.example.org"), Choice::None);
}

}  // namespace
}  // namespace quorbel::core
