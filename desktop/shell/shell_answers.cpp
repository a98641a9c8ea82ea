#include "desktop/shell/shell_answers.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <utility>

#include "desktop/capture/recordings_store.h"
#include "desktop/detection/app_choice_store.h"
#include "desktop/services/account.h"
#include "desktop/services/api_client.h"
#include "desktop/services/loc.h"
#include "desktop/services/telemetry.h"
#include "desktop/shell/shell_services.h"
#include "platform/ids/uuid_text.h"

namespace quorbel {

// The desktop's notification servers report a click on a notice's body only
// when the notice offers the "default" action: every category of ours is
// answered by a click too (the routing goes by the notice's user info), so
// each gets it in front of its buttons.
class ShellAnswers::Clickable final : public platform::UserNotifications {
 public:
  explicit Clickable(platform::UserNotifications& center) : center_(center) {}

  void requestAuthorization(int options, AuthorizationDone done) override {
    center_.requestAuthorization(options, std::move(done));
  }
  void notificationSettings(SettingsDone done) override { center_.notificationSettings(std::move(done)); }
  void setCategories(std::vector<platform::NotificationCategory> categories) override {
    for (auto& category : categories) {
      const bool offered = std::any_of(category.actions.begin(), category.actions.end(), [](const auto& a) {
        return a.identifier == platform::defaultActionIdentifier;
      });
      // The server shows no button for it; the name is only what a server
      // without body clicks might print.
      if (!offered) {
        category.actions.insert(category.actions.begin(),
                                {std::string(platform::defaultActionIdentifier), "Quorbel", 0});
      }
    }
    center_.setCategories(std::move(categories));
  }
  void add(platform::NotificationRequest request, AddDone done) override {
    center_.add(std::move(request), std::move(done));
  }
  void setResponseHandler(ResponseHandler handler) override { center_.setResponseHandler(std::move(handler)); }
  void withdrawAnswerable(double withinSeconds) override { center_.withdrawAnswerable(withinSeconds); }

 private:
  platform::UserNotifications& center_;
};

ShellAnswers::ShellAnswers(Services services)
    : s_(std::move(services)),
      clickable_(std::make_unique<Clickable>(s_.center)),
      outlet_{*clickable_, true},
      categories_(outlet_),
      appQuestion_(outlet_),
      siteQuestion_(outlet_) {}

ShellAnswers::~ShellAnswers() {
  // The responder lets go of the centre before the answers it routes to go.
  responder_.reset();
  answers_.reset();
}

void ShellAnswers::registerAtLaunch() {
  outlet_.center.requestAuthorization(platform::NotificationOption::alert | platform::NotificationOption::sound,
                                      [](bool, std::optional<std::string>) {});
  platform::NotificationCategory meeting{CalendarLink::kCategory,
                                         {{CalendarLink::kNotThis, Loc::string("cal.notThisMeeting"), 0}},
                                         0};
  platform::NotificationCategory pickMic{kPickMicCategory, {}, 0};
  platform::NotificationCategory signIn{kSignInCategory, {}, 0};
  categories_.registerCategories({std::move(meeting), std::move(pickMic), std::move(signIn)});
}

void ShellAnswers::fill(ShellServices& services) {
  services.choices.askApp = [this](const std::string& app, const std::string& label) {
    appQuestion_.ask(app, label, QuestionAnswers::undeliveredNotAsked(s_.store, app));
  };
  services.choices.appLabel = [](const std::string& app) { return AppQuestion::appLabel(app); };
  services.resolveCalendar = [this](const std::filesystem::path& url, const std::string& kind,
                                    const std::string& app, std::chrono::system_clock::time_point startedAt) {
    resolveCalendar(url, kind, app, startedAt);
  };
}

SiteQuestionPort ShellAnswers::siteQuestions() {
  return SiteQuestionPort::over(s_.store, [this](const std::string& site, std::function<void(bool)> done) {
    siteQuestion_.ask(site, std::move(done));
  });
}

void ShellAnswers::postNotice(const std::string& title, const std::string& body,
                              const std::map<std::string, std::string>& userInfo) {
  platform::NotificationRequest request;
  request.identifier = platform::newUuidText();
  request.content.title = title;
  request.content.body = body;
  request.content.userInfo = userInfo;
  if (userInfo.contains("pickMic")) request.content.categoryIdentifier = kPickMicCategory;
  if (userInfo.contains("signIn")) request.content.categoryIdentifier = kSignInCategory;
  outlet_.center.add(std::move(request), [](std::optional<std::string>) {});
}

void ShellAnswers::resolveCalendar(const std::filesystem::path& url, const std::string& kind,
                                   const std::string& app, std::chrono::system_clock::time_point startedAt) {
  CalendarLink::Ports ports;
  ports.ask = s_.askMeeting;
  ports.registerCategory = [this, url](platform::NotificationCategory category) {
    forgetMeetingCategories([](const std::filesystem::path& recording) {
      std::error_code error;
      return !std::filesystem::exists(recording, error);
    });
    meetingCategories_.insert_or_assign(category.identifier, url);
    categories_.registerCategories({std::move(category)});
  };
  ports.post = [this](platform::NotificationRequest request) {
    outlet_.center.add(std::move(request), [](std::optional<std::string>) {});
  };
  CalendarLink::resolve(url, kind, app, startedAt, ports);
}

QuestionAnswers& ShellAnswers::attach(AnswerShell& shell) {
  responder_.reset();
  const RecordingsStore* recordings = &s_.recordings;
  answers_ = std::make_unique<QuestionAnswers>(QuestionAnswers::Services{
      s_.main, shell, s_.store, s_.settings, appQuestion_, siteQuestion_, s_.toasts,
      [recordings](const std::filesystem::path& url) { recordings->discard(url); }, s_.displayName, s_.role});
  ResponseRoutes routes;
  QuestionAnswers* answers = answers_.get();
  routes.applySiteAnswer = [answers](const std::string& actionID, const std::string& site,
                                     const std::optional<std::string>& undoing) {
    answers->applySiteAnswer(actionID, site, undoing);
  };
  routes.applyAppAnswer = [answers](const std::string& actionID, const std::string& app) {
    answers->applyAppAnswer(actionID, app);
  };
  routes.reopenAppQuestion = [answers](const std::string& app, const std::string& label) {
    answers->reopenAppQuestion(app, label);
  };
  routes.reopenSiteQuestion = [answers](const std::string& site) { answers->reopenSiteQuestion(site); };
  routes.focusMicrophoneSettings = s_.focusMicrophoneSettings;
  routes.openSignIn = s_.openSignIn;
  routes.applyMeetingChoice = [this, recordings](const std::string& actionID, const std::string& fileName) {
    CalendarLink::applyChoice(actionID, fileName, *recordings);
    forgetMeetingCategories([&](const std::filesystem::path& recording) {
      return recording.filename() == fileName;
    });
  };
  responder_ = std::make_unique<NotificationResponder>(outlet_.center, std::move(routes));
  return *answers_;
}

void ShellAnswers::forgetMeetingCategories(
    const std::function<bool(const std::filesystem::path& recording)>& gone) {
  std::set<std::string> dropped;
  std::erase_if(meetingCategories_, [&](const auto& entry) {
    return gone(entry.second) && dropped.insert(entry.first).second;
  });
  if (!dropped.empty()) {
    categories_.forget([&](const std::string& identifier) { return dropped.contains(identifier); });
  }
}

ShellAnswers::AskMeeting ShellAnswers::meetingAsker(platform::MainLoop& main, platform::SerialQueue& worker,
                                                    Account& account, ApiClient api) {
  auto client = std::make_shared<ApiClient>(std::move(api));
  return [&main, &worker, &account, client](const std::string& kind, const std::string& app,
                                            std::chrono::system_clock::time_point startedAt,
                                            std::function<void(std::optional<MeetingMatch>)> done) {
    auto unanswered = [done] {
      Telemetry::crumb("календарь не ответил", "calendar");
      done(std::nullopt);
    };
    account.accessToken([&main, &worker, client, kind, app, startedAt, done, unanswered](Outcome<std::string> token) {
      if (!token.ok()) {
        unanswered();
        return;
      }
      worker.post([&main, client, kind, app, startedAt, done, unanswered, bearer = token.get()] {
        auto reply = Outcome<MeetingMatch>::capture([&] { return client->meetingMatch(startedAt, kind, app, bearer); });
        main.post([reply = std::move(reply), done, unanswered] {
          if (!reply.ok()) {
            unanswered();
            return;
          }
          done(reply.get());
        });
      });
    });
  };
}

}  // namespace quorbel
