// The user's record choices inside the watcher and what changing one does
// to the session it concerns.
#include "session/same_holder.h"
#include "session/session_watcher.h"
#include "text.h"

namespace quorbel::core {

Choice SessionWatcher::choiceForLowered(std::string_view name, std::string_view lowered) const {
  // One-time choices win over permanent ones; an exact key wins over a key
  // that only names the same application.
  for (const ChoiceMap* map : {&onceChoices_, &choices_}) {
    if (auto it = map->find(name); it != map->end()) return it->second.choice;
    for (const auto& [key, entry] : *map) {
      if (sameLoweredHolder(entry.lowered, lowered)) return entry.choice;
    }
  }
  return Choice::None;
}

Choice SessionWatcher::choiceFor(std::string_view app) const { return choiceForLowered(app, text::toLower(app)); }

Choice SessionWatcher::cachedChoice(std::string_view name, NameFacts& facts) const {
  if (facts.choiceGeneration != choiceGeneration_) {
    facts.choice = choiceForLowered(name, facts.lowered);
    facts.choiceGeneration = choiceGeneration_;
  }
  return facts.choice;
}

bool SessionWatcher::onceCovers(std::string_view lowered) const {
  for (const auto& [key, entry] : onceChoices_) {
    if (sameLoweredHolder(entry.lowered, lowered)) return true;
  }
  return false;
}

void SessionWatcher::setIn(ChoiceMap& map, std::string_view app, Choice choice) {
  if (app.empty()) return;
  if (choice == Choice::None) {
    if (auto it = map.find(app); it != map.end()) map.erase(it);
  } else if (auto it = map.find(app); it != map.end()) {
    it->second.choice = choice;
  } else {
    map.emplace(std::string(app), ChoiceEntry{choice, text::toLower(app)});
  }
  ++choiceGeneration_;
  rejudgeApp(app);
}

void SessionWatcher::setChoice(std::string_view app, Choice choice) { setIn(choices_, app, choice); }

void SessionWatcher::setOnceChoice(std::string_view app, Choice choice) { setIn(onceChoices_, app, choice); }

void SessionWatcher::dropOnceChoices() {
  if (!onceChoices_.empty()) {
    onceChoices_.clear();
    ++choiceGeneration_;
  }
  gate_.clearOnce();
}

void SessionWatcher::rejudgeApp(std::string_view app) {
  const Choice c = choiceFor(app);
  // A browser session is judged by its site, not by the browser.
  if (!meta_ || !sameHolder(app, meta_->app) || isBrowser(app)) return;
  switch (c) {
    case Choice::Record:
      meta_->judge = Judge::Plain;
      return;
    case Choice::Never:
      meta_->judge = Judge::NotCall;
      return;
    case Choice::None:
      break;
  }
  switch (appKind(app)) {
    case AppKind::Call:
    case AppKind::Messenger:
      meta_->judge = Judge::Plain;
      return;
    case AppKind::Other:
      meta_->judge = Judge::Talk;
      return;
    case AppKind::NotCall:
      meta_->judge = Judge::NotCall;
      return;
  }
}

namespace {

Judge judgeForSite(Choice choice, SiteKind kind) {
  if (choice == Choice::Record) return Judge::Plain;
  if (choice == Choice::Never) return Judge::NotCall;
  if (kind == SiteKind::Call) return Judge::Plain;
  if (kind == SiteKind::NotCall) return Judge::NotCall;
  return Judge::Talk;
}

}  // namespace

void SessionWatcher::setSiteChoice(std::string_view site, Choice choice) {
  gate_.setChoice(site, choice);
  if (meta_ && meta_->site == site) meta_->judge = judgeForSite(gate_.choice(site), meta_->siteKind);
}

void SessionWatcher::setOnceSiteChoice(std::string_view site, Choice choice) {
  gate_.setOnce(site, choice);
  if (meta_ && meta_->site == site) meta_->judge = judgeForSite(gate_.choice(site), meta_->siteKind);
}

}  // namespace quorbel::core
