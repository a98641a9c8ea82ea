#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "desktop/detection/browser_site.h"
#include "desktop/detection/notification_questions.h"
#include "desktop/detection/question_answers.h"
#include "desktop/services/api_types.h"
#include "desktop/shell/calendar_link.h"
#include "desktop/shell/notification_routing.h"
#include "platform/notifications/user_notifications.h"

namespace quorbel {

class Account;
class ApiClient;
class AppChoiceStore;
class AppSettings;
class RecordingsStore;
struct ShellServices;

// The running application's conversation with its user: the notification
// categories, the application and site questions, the toasts, the meeting
// notices and the routing of every answer to the part that owns it. Made
// before the delegate, whose services get its hooks; finished with
// `attach` once the delegate exists. Main loop only.
class ShellAnswers {
 public:
  using AskMeeting = std::function<void(const std::string& kind, const std::string& app,
                                        std::chrono::system_clock::time_point startedAt,
                                        std::function<void(std::optional<MeetingMatch>)> done)>;

  struct Services {
    platform::MainLoop& main;
    platform::UserNotifications& center;
    AppChoiceStore& store;
    AppSettings& settings;
    const RecordingsStore& recordings;
    ToastPresenter& toasts;
    // Which calendar event a call belongs to; none: recordings stay unlinked.
    AskMeeting askMeeting;
    // Brings the microphone row of the settings into view and opens them.
    std::function<void()> focusMicrophoneSettings;
    // Opens the sign-in (a click on the notice that only signing in mends).
    std::function<void()> openSignIn = {};
    // As in QuestionAnswers::Services; empty picks the desktop's own.
    std::function<std::string(const std::string&, std::int32_t)> displayName;
    std::function<std::int32_t(const std::string&, AppChoice)> role;
  };

  // The notice that no microphone could be chosen: a click on it is its
  // only action.
  static constexpr const char* kPickMicCategory = "quorbel.pickMic";
  // The notice that recording waits for a sign-in: a click opens it.
  static constexpr const char* kSignInCategory = "quorbel.signIn";

  explicit ShellAnswers(Services services);
  ~ShellAnswers();
  ShellAnswers(const ShellAnswers&) = delete;
  ShellAnswers& operator=(const ShellAnswers&) = delete;

  // Asks for permission and registers every category: the questions and
  // their undo offers, the meeting notice with its refusal, the missing
  // microphone.
  void registerAtLaunch();
  // The hooks of the delegate's services that put the application question
  // and link recordings to meetings.
  void fill(ShellServices& services);
  // The site question as the browser-site tracker puts it.
  SiteQuestionPort siteQuestions();
  // A notice without a question: recording problems, upload refusals, the
  // missing microphone (which a click answers).
  void postNotice(const std::string& title, const std::string& body,
                  const std::map<std::string, std::string>& userInfo);
  // Links a recording to its meeting, as the capture start asks.
  void resolveCalendar(const std::filesystem::path& url, const std::string& kind, const std::string& app,
                       std::chrono::system_clock::time_point startedAt);

  // The toasts and answers act on `shell` from now on, and the desktop's
  // answers are routed.
  QuestionAnswers& attach(AnswerShell& shell);
  QuestionAnswers* answers() const { return answers_.get(); }
  const NotificationCategories& categories() const { return categories_; }

  // Asks the server with a token of the signed-in account: the token on the
  // main loop, the request on `worker`, the answer back on the main loop.
  static AskMeeting meetingAsker(platform::MainLoop& main, platform::SerialQueue& worker, Account& account,
                                 ApiClient api);

 private:
  class Clickable;

  Services s_;
  std::unique_ptr<Clickable> clickable_;
  NoticeOutlet outlet_;
  NotificationCategories categories_;
  AppQuestion appQuestion_;
  SiteQuestion siteQuestion_;
  std::unique_ptr<QuestionAnswers> answers_;
  std::unique_ptr<NotificationResponder> responder_;
  // Each meeting choice has a category of its own, kept only while its
  // notice waits: until it is answered or its recording leaves the queue.
  std::map<std::string, std::filesystem::path> meetingCategories_;  // identifier → recording
  void forgetMeetingCategories(const std::function<bool(const std::filesystem::path& recording)>& gone);
};

}  // namespace quorbel
