#include "scenario.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace quorbel::core::test {

namespace {

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

Choice choiceNamed(const std::string& s) {
  if (s == "record") return Choice::Record;
  if (s == "never") return Choice::Never;
  EXPECT_EQ(s, "none");
  return Choice::None;
}

const char* kindName(WatchEvent::Kind kind) {
  switch (kind) {
    case WatchEvent::Kind::None:
      return "-";
    case WatchEvent::Kind::Started:
      return "started";
    case WatchEvent::Kind::Ended:
      return "ended";
    case WatchEvent::Kind::HolderLeft:
      return "left";
    case WatchEvent::Kind::ReleaseDevice:
      return "release";
    case WatchEvent::Kind::Resumed:
      return "resumed";
  }
  return "?";
}

const char* judgeName(Judge j) {
  switch (j) {
    case Judge::Plain:
      return "plain";
    case Judge::Talk:
      return "talk";
    case Judge::NotCall:
      return "notcall";
  }
  return "?";
}

const char* siteKindName(SiteKind k) {
  switch (k) {
    case SiteKind::Call:
      return "call";
    case SiteKind::Messenger:
      return "messenger";
    case SiteKind::NotCall:
      return "notcall";
    case SiteKind::Unknown:
      return "unknown";
    case SiteKind::NoSite:
      return "none";
  }
  return "?";
}

// The English microphone phrase of Chromium-based browsers.
ReadAnswer markedTab(const std::string& site) {
  BrowserRead read;
  if (site == "-") {
    read.tabs.push_back({"Some page", true});
  } else {
    read.tabs.push_back({"Meeting - Microphone recording", true});
    read.address = "https://" + site + "/abc-defg-hij";
  }
  return ReadAnswer::read(resolve(read));
}

}  // namespace

void runScenario(SessionWatcher& watcher, std::string_view script) {
  std::istringstream lines{std::string(script)};
  std::optional<std::uint64_t> token;
  int number = 0;
  for (std::string line; std::getline(lines, line);) {
    ++number;
    if (const auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    const std::vector<std::string> w = words(line);
    if (w.empty()) continue;
    SCOPED_TRACE("scenario line " + std::to_string(number) + ": " + line);
    const std::string& op = w[0];

    if (op == "choice" || op == "once" || op == "sitechoice" || op == "oncesite") {
      ASSERT_EQ(w.size(), 3u);
      const Choice c = choiceNamed(w[2]);
      if (op == "choice") watcher.setChoice(w[1], c);
      if (op == "once") watcher.setOnceChoice(w[1], c);
      if (op == "sitechoice") watcher.setSiteChoice(w[1], c);
      if (op == "oncesite") watcher.setOnceSiteChoice(w[1], c);
    } else if (op == "supported") {
      watcher.setContextSupported(true);
    } else if (op == "read" || op == "unreadable") {
      ASSERT_TRUE(token.has_value()) << "no read was requested";
      const double t = std::stod(w[1]);
      watcher.setContext(*token, op == "read" ? markedTab(w.at(2)) : ReadAnswer::unreadable(), t);
    } else if (op == "windows") {
      watcher.withWindows(std::stod(w.at(1)), std::stod(w.at(2)));
    } else if (op == "reset") {
      watcher.resetSession();
    } else if (op == "meta") {
      const auto& meta = watcher.meta();
      if (w.at(1) == "-") {
        EXPECT_FALSE(meta.has_value());
        continue;
      }
      ASSERT_TRUE(meta.has_value());
      EXPECT_STREQ(judgeName(meta->judge), w[1].c_str());
      if (w.size() > 2) {
        EXPECT_EQ(meta->site.value_or("-"), w[2]);
      }
      if (w.size() > 3) {
        EXPECT_STREQ(siteKindName(meta->siteKind), w[3].c_str());
      }
    } else {
      ASSERT_GE(w.size(), 4u);
      const double t = std::stod(w[0]);
      const std::optional<std::string_view> holder =
          w[1] == "-" ? std::nullopt : std::optional<std::string_view>(w[1]);
      const WatchEvent event = watcher.observe(holder, w[2] == "1", t);
      if (auto request = watcher.takeContextRequest(t)) token = request;
      EXPECT_STREQ(kindName(event.kind), w[3].c_str());
      if (event.kind == WatchEvent::Kind::Started) {
        EXPECT_EQ(event.app, w[1]);
      }
      if (event.kind == WatchEvent::Kind::Ended && w.size() > 4) {
        EXPECT_DOUBLE_EQ(event.durationSecs, std::stod(w[4]));
      }
    }
  }
}

}  // namespace quorbel::core::test
