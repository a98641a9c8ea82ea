#pragma once

#include <map>
#include <string>

#include "desktop/detection/app_choice_store.h"
#include "quorbel/qor.h"

namespace quorbel {

// Keeps the decision core's watcher in step with the choice store: sends
// the application and site choices that differ from what it last sent,
// removals included (sent as no choice), so that choices merged from the
// server act like the user's own. Main loop only.
class ChoicePush {
 public:
  // Sends what changed, then counts the site decisions for telemetry.
  void sync(QorWatcher* watcher, const AppChoiceStore& store);
  void sync(QorWatcher* watcher, const AppChoiceStore::Choices& apps, const AppChoiceStore::Choices& sites);
  // Forgets what was sent and sends everything again.
  void pushAll(QorWatcher* watcher, const AppChoiceStore& store);
  void pushAll(QorWatcher* watcher, const AppChoiceStore::Choices& apps, const AppChoiceStore::Choices& sites);

 private:
  std::map<std::string, AppChoice> sentApps_;
  std::map<std::string, AppChoice> sentSites_;
};

// The number of sites with a decision (anything but unasked).
int siteDecisionCount(const AppChoiceStore::Choices& siteChoices);

// A short name for the well-known call applications ("Zoom", "Microsoft
// Teams", ...), the localised word for a browser, else the empty string.
std::string friendlyAppName(const std::string& appID);

}  // namespace quorbel
