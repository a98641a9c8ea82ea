#include "desktop/detection/choice_push.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "desktop/services/loc.h"
#include "desktop/services/telemetry.h"

namespace quorbel {

namespace {

using SetChoice = void (*)(QorWatcher*, const char*, std::int32_t);

void sendDifferences(QorWatcher* watcher, const AppChoiceStore::Choices& now,
                     std::map<std::string, AppChoice>& sent, SetChoice set) {
  for (auto it = sent.begin(); it != sent.end();) {
    if (now.contains(it->first)) {
      ++it;
      continue;
    }
    set(watcher, it->first.c_str(), capture::ffiValue(AppChoice::unasked));
    it = sent.erase(it);
  }
  for (const auto& [key, choice] : now) {
    const auto it = sent.find(key);
    if (it != sent.end() && it->second == choice) continue;
    set(watcher, key.c_str(), capture::ffiValue(choice));
    sent.insert_or_assign(key, choice);
  }
}

}  // namespace

void ChoicePush::sync(QorWatcher* watcher, const AppChoiceStore& store) {
  sync(watcher, store.choices.get(), store.siteChoices.get());
}

void ChoicePush::sync(QorWatcher* watcher, const AppChoiceStore::Choices& apps,
                      const AppChoiceStore::Choices& sites) {
  sendDifferences(watcher, apps, sentApps_, qor_watcher_set_choice);
  sendDifferences(watcher, sites, sentSites_, qor_watcher_set_site_choice);
  const int decisions = siteDecisionCount(sites);
  Telemetry::BrowserCtx::update([decisions](Telemetry::BrowserCtx::Values& v) { v.siteDecisions = decisions; });
}

void ChoicePush::pushAll(QorWatcher* watcher, const AppChoiceStore& store) {
  pushAll(watcher, store.choices.get(), store.siteChoices.get());
}

void ChoicePush::pushAll(QorWatcher* watcher, const AppChoiceStore::Choices& apps,
                         const AppChoiceStore::Choices& sites) {
  sentApps_.clear();
  sentSites_.clear();
  sync(watcher, apps, sites);
}

int siteDecisionCount(const AppChoiceStore::Choices& siteChoices) {
  return static_cast<int>(std::count_if(siteChoices.begin(), siteChoices.end(),
                                        [](const auto& entry) { return entry.second != AppChoice::unasked; }));
}

std::string friendlyAppName(const std::string& appID) {
  std::string lower = appID;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static const std::pair<const char*, const char*> known[] = {
      {"zoom", "Zoom"}, {"teams", "Microsoft Teams"}, {"webex", "Webex"}, {"discord", "Discord"}, {"slack", "Slack"}};
  for (const auto& [needle, name] : known) {
    if (lower.find(needle) != std::string::npos) return name;
  }
  if (qor_is_browser(appID.c_str())) return Loc::string("app.browser");
  return {};
}

}  // namespace quorbel
