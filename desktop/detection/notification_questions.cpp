#include "desktop/detection/notification_questions.h"

#include <functional>
#include <map>
#include <utility>

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "desktop/services/loc.h"
#include "platform/ids/uuid_text.h"

namespace quorbel {

namespace {

using platform::NotificationAction;
using platform::NotificationCategory;

NotificationCategory category(const std::string& id,
                              const std::vector<std::pair<std::string, std::string>>& actions,
                              const std::string& destructiveID = {}) {
  NotificationCategory c{id, {}, 0};
  for (const auto& [actionID, titleKey] : actions) {
    c.actions.push_back(
        {actionID, Loc::string(titleKey), actionID == destructiveID ? NotificationAction::destructive : 0});
  }
  return c;
}

std::string titled(const std::string& key, const std::string& argument) {
  return Loc::format(Loc::string(key), {argument});
}

// Each word's first letter upper-cased, the rest lower-cased; words are
// separated by white space.
std::string capitalised(const std::string& text) {
  const icu::UnicodeString in = icu::UnicodeString::fromUTF8(text);
  icu::UnicodeString out;
  bool wordStart = true;
  for (int32_t i = 0; i < in.length();) {
    const UChar32 c = in.char32At(i);
    const int32_t next = in.moveIndex32(i, 1);
    icu::UnicodeString piece(in, i, next - i);
    if (u_isUWhiteSpace(c)) {
      wordStart = true;
    } else if (wordStart) {
      piece.toUpper();
      wordStart = false;
    } else {
      piece.toLower();
    }
    out += piece;
    i = next;
  }
  std::string result;
  out.toUTF8String(result);
  return result;
}

platform::NotificationRequest request(const std::string& title, const std::string& body,
                                      const std::string& categoryID, platform::NotificationUserInfo info) {
  return {platform::newUuidText(), {title, body, categoryID, std::move(info)}};
}

}  // namespace

NotificationCategory NotificationCategories::appUndoCategory() {
  return category("quorbel.appUndo", {{"quorbel.app.undo", "app.undo"}});
}

NotificationCategory NotificationCategories::siteUndoCategory() {
  return category("quorbel.siteUndo", {{"quorbel.site.undo", "app.undo"}});
}

void NotificationCategories::registerCategories(const std::vector<NotificationCategory>& extra) {
  if (!outlet_.runsFromBundle) return;
  for (const auto& c : extra) remembered_.insert_or_assign(c.identifier, c);
  std::vector<NotificationCategory> list{AppQuestion::questionCategoryValue(), appUndoCategory(),
                                         SiteQuestion::questionCategoryValue(), siteUndoCategory()};
  list.insert(list.end(), extra.begin(), extra.end());
  auto all = remembered_;
  for (auto& c : list) all.insert_or_assign(c.identifier, std::move(c));
  std::vector<NotificationCategory> set;
  set.reserve(all.size());
  for (auto& [id, c] : all) set.push_back(std::move(c));
  outlet_.center.setCategories(std::move(set));
}

void NotificationCategories::forget(const std::function<bool(const std::string& identifier)>& gone) {
  if (std::erase_if(remembered_, [&](const auto& entry) { return gone(entry.first); }) > 0) {
    registerCategories();
  }
}

NotificationCategory AppQuestion::questionCategoryValue() {
  auto c = category("quorbel.appQuestion",
                    {{"quorbel.app.recordOnce", "choice.recordOnce"},
                     {"quorbel.app.keep", "choice.recordAlways"},
                     {"quorbel.app.skipOnce", "choice.skipOnce"},
                     {"quorbel.app.never", "choice.never"}},
                    "quorbel.app.never");
  c.options = NotificationCategory::customDismissAction;
  return c;
}

std::string AppQuestion::appLabel(const std::string& bundleID) {
  std::string last;
  std::string piece;
  for (const char c : bundleID + ".") {
    if (c != '.') {
      piece.push_back(c);
    } else if (!piece.empty()) {
      last = std::move(piece);
      piece.clear();
    }
  }
  if (last.empty()) return bundleID;
  return capitalised(last);
}

void AppQuestion::post(const std::string& title, const std::string& body, const std::string& categoryID,
                       const platform::NotificationUserInfo& info, std::function<void(bool delivered)> done) {
  if (!done) done = [](bool) {};
  if (!outlet_.runsFromBundle) {
    done(false);
    return;
  }
  auto& center = outlet_.center;
  auto next = request(title, body, categoryID, info);
  center.requestAuthorization(
      platform::NotificationOption::alert | platform::NotificationOption::sound,
      [&center, next = std::move(next), done = std::move(done)](bool granted,
                                                                std::optional<std::string> error) mutable {
        if (!granted || error) {
          done(false);
          return;
        }
        center.add(std::move(next), [done = std::move(done)](std::optional<std::string> failed) { done(!failed); });
      });
}

void AppQuestion::ask(const std::string& app, const std::string& label, std::function<void(bool delivered)> done) {
  // The label and the mark let a click on the body bring the same question
  // back inside the application.
  post(titled("app.askTitle", label), Loc::string("choice.askAppBody"), "quorbel.appQuestion",
       {{"app", app}, {"label", label}, {"question", "app"}}, std::move(done));
}

void AppQuestion::confirmSkipped(const std::string& label) {
  post(titled("choice.skippedTitle", label), Loc::string("choice.skippedBody"), "", {{"app", ""}});
}

void AppQuestion::confirmStopped(const std::string& app, bool stoppedRecording) {
  post(titled("app.stoppedTitle", appLabel(app)),
       Loc::string(stoppedRecording ? "app.stoppedBody" : "app.stoppedBodyNoRecording"), "quorbel.appUndo",
       {{"app", app}});
}

NotificationCategory SiteQuestion::questionCategoryValue() {
  auto c = category("quorbel.siteQuestion",
                    {{"quorbel.site.recordOnce", "choice.recordOnce"},
                     {"quorbel.site.call", "choice.recordAlways"},
                     {"quorbel.site.skipOnce", "choice.skipOnce"},
                     {"quorbel.site.never", "choice.never"}},
                    "quorbel.site.never");
  c.options = NotificationCategory::customDismissAction;
  return c;
}

void SiteQuestion::post(const std::string& title, const std::string& body, const std::string& categoryID,
                        const platform::NotificationUserInfo& info, Delivered done) {
  if (!done) done = [](bool) {};
  if (!outlet_.runsFromBundle) {
    done(false);
    return;
  }
  auto& center = outlet_.center;
  auto next = request(title, body, categoryID, info);
  center.notificationSettings([&center, next = std::move(next),
                               done = std::move(done)](platform::NotificationSettings settings) mutable {
    using Status = platform::NotificationAuthorizationStatus;
    const bool allowed = settings.authorizationStatus == Status::authorized ||
                         settings.authorizationStatus == Status::provisional;
    if (!allowed || settings.alertSetting != platform::NotificationSetting::enabled) {
      done(false);
      return;
    }
    center.add(std::move(next), [done = std::move(done)](std::optional<std::string> error) { done(!error); });
  });
}

void SiteQuestion::ask(const std::string& site, Delivered done) {
  post(titled("app.askTitle", site), Loc::string("choice.askSiteBody"), "quorbel.siteQuestion",
       {{"site", site}, {"question", "site"}}, std::move(done));
}

void SiteQuestion::confirmSkipped(const std::string& site) {
  post(titled("choice.skippedTitle", site), Loc::string("choice.skippedBody"), "", {}, {});
}

void SiteQuestion::confirmNever(const std::string& site, bool stoppedRecording) {
  post(titled("app.stoppedTitle", site),
       Loc::string(stoppedRecording ? "app.stoppedBody" : "app.stoppedBodyNoRecording"), "quorbel.siteUndo",
       {{"site", site}, {"answer", "never"}}, {});
}

void SiteQuestion::confirmCall(const std::string& site) {
  post(titled("site.callTitle", site), Loc::string("site.callBody"), "quorbel.siteUndo",
       {{"site", site}, {"answer", "record"}}, {});
}

}  // namespace quorbel
