#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QWidget>

#include "desktop/services/account.h"
#include "desktop/services/app_settings.h"
#include "platform/runloop/scheduler.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace quorbel::views {

class ApplePendingView;
class EmailSignInButton;
class ProviderButton;

// The sign-in window's content: e-mail and password or a provider's web
// sign-in, the choice after an Apple sign-in without an account, and the
// signed-in confirmation. Every action is an operation of the account; what
// the view shows follows from the account's published state and its own
// busy flag and message lines.
class LoginView : public QWidget {
 public:
  struct Services {
    Account& account;
    AppSettings& settings;
    platform::MainLoop& main;
    std::function<void(const std::string& address)> openURL;
    std::string registerURL;
  };
  enum class State { form, choice, signedIn };

  LoginView(Services services, std::function<void()> onClose, QWidget* parent = nullptr);
  ~LoginView() override;

  // The hosting window closed: a provider sign-in still waiting for the
  // browser is cancelled, and a pending Apple sign-up abandoned.
  void windowClosed();

  // "Quorbel · " and the menu's sign-in title without its ellipsis.
  static std::string windowTitle();

  State state() const;
  bool busy() const { return busy_; }
  const std::string& errorText() const { return error_; }
  const std::string& noticeText() const { return notice_; }

  QLineEdit* emailField() const { return email_; }
  QLineEdit* passwordField() const { return password_; }
  EmailSignInButton* signInButton() const { return signIn_; }
  const std::vector<ProviderButton*>& providerButtons() const { return providers_; }
  QCheckBox* telemetryBox() const { return telemetry_; }
  ApplePendingView* choiceView() const { return choice_; }
  QLabel* successEmail() const { return successEmail_; }
  QLabel* registerLink() const { return register_; }

  static constexpr int viewWidth = 360;
  static constexpr int padding = 28;

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  using Job = std::function<void(Account::Done<void>)>;

  QWidget* buildForm();
  QWidget* buildSuccess();
  void render();
  void renderSoon();
  void attempt(Job job, bool provider, std::function<void()> onSuccess = {});
  void showError(const std::exception_ptr& error);
  void loadPendingEmail();

  Services services_;
  std::function<void()> onClose_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::vector<std::pair<Published<bool>*, int>> boolSubs_;
  int emailSub_ = 0, pendingSub_ = 0, pendingEmailSub_ = 0;
  AppSettings::Subscription settingsSub_;
  QObject* watchedWindow_ = nullptr;

  bool busy_ = false;
  bool providerWaiting_ = false;
  std::string error_;
  std::string notice_;
  std::optional<std::string> loadingCode_;

  QWidget* form_ = nullptr;
  QWidget* success_ = nullptr;
  ApplePendingView* choice_ = nullptr;
  QLabel* subtitle_ = nullptr;
  std::vector<ProviderButton*> providers_;
  QLabel* or_ = nullptr;
  QLineEdit* email_ = nullptr;
  QLineEdit* password_ = nullptr;
  EmailSignInButton* signIn_ = nullptr;
  QLabel* register_ = nullptr;
  QLabel* errorLine_ = nullptr;
  QLabel* noticeLine_ = nullptr;
  QLabel* gateNote_ = nullptr;
  QCheckBox* telemetry_ = nullptr;
  QLabel* telemetryLabel_ = nullptr;
  QLabel* successTitle_ = nullptr;
  QLabel* successEmail_ = nullptr;
  QLabel* successHint_ = nullptr;
  QPushButton* close_ = nullptr;
};

}  // namespace quorbel::views
