#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/notifications/user_notifications.h"

namespace quorbel {

// The desktop's notification centre as the questions see it, and whether
// they may use it: only the tray application, run as such, registers and
// posts (a diagnostic run posts nothing). The shell sets the flag.
struct NoticeOutlet {
  platform::UserNotifications& center;
  bool runsFromBundle = false;
};

// Keeps every category of the application registered: each registration
// replaces the desktop's whole set, so the extras other parts registered
// are remembered and sent again every time.
class NotificationCategories {
 public:
  explicit NotificationCategories(NoticeOutlet& outlet) : outlet_(outlet) {}

  // The four question categories and every extra registered so far (a later
  // extra with the same identifier replaces the earlier one).
  void registerCategories(const std::vector<platform::NotificationCategory>& extra = {});
  const std::map<std::string, platform::NotificationCategory>& remembered() const { return remembered_; }
  // Drops the remembered extras `gone` picks and, when any went, sends the
  // set again without them.
  void forget(const std::function<bool(const std::string& identifier)>& gone);

  static platform::NotificationCategory appUndoCategory();
  static platform::NotificationCategory siteUndoCategory();

 private:
  NoticeOutlet& outlet_;
  std::map<std::string, platform::NotificationCategory> remembered_;
};

// The question about an unknown application and its confirmations.
class AppQuestion {
 public:
  explicit AppQuestion(NoticeOutlet& outlet) : outlet_(outlet) {}

  static platform::NotificationCategory questionCategoryValue();
  // A readable fallback name: the identifier's last dotted piece, each word
  // capitalised ("com.example.zoomapp" → "Zoomapp").
  static std::string appLabel(const std::string& bundleID);

  // `done` (on the main loop) says whether the question reached the desktop.
  void ask(const std::string& app, const std::string& label, std::function<void(bool delivered)> done = {});
  void confirmSkipped(const std::string& label);
  void confirmStopped(const std::string& app, bool stoppedRecording);

 private:
  // Asks for authorisation first, so the desktop's prompt comes with the
  // first question; refused or failed posts are dropped without a word.
  void post(const std::string& title, const std::string& body, const std::string& category,
            const platform::NotificationUserInfo& info, std::function<void(bool delivered)> done = {});

  NoticeOutlet& outlet_;
};

// The question about a site and its confirmations.
class SiteQuestion {
 public:
  using Delivered = std::function<void(bool delivered)>;

  explicit SiteQuestion(NoticeOutlet& outlet) : outlet_(outlet) {}

  static platform::NotificationCategory questionCategoryValue();

  // `done` (on the main loop) says whether the question reached the user.
  void ask(const std::string& site, Delivered done = {});
  void confirmSkipped(const std::string& site);
  void confirmNever(const std::string& site, bool stoppedRecording);
  void confirmCall(const std::string& site);

 private:
  // Posts only when alerts are already allowed; never asks for authorisation.
  void post(const std::string& title, const std::string& body, const std::string& category,
            const platform::NotificationUserInfo& info, Delivered done);

  NoticeOutlet& outlet_;
};

}  // namespace quorbel
