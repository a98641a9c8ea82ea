#include "desktop/views/login_view.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "desktop/services/api_error.h"
#include "desktop/services/loc.h"
#include "desktop/services/telemetry.h"
#include "desktop/views/apple_pending_view.h"
#include "desktop/views/login_header.h"
#include "desktop/views/provider_button.h"
#include "desktop/views/symbol.h"
#include "desktop/views/view_text.h"

namespace quorbel::views {

namespace {

constexpr auto centred = Qt::AlignHCenter | Qt::AlignVCenter;

QFrame* divider(QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setFixedHeight(1);
  line->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  line->setAutoFillBackground(true);
  QPalette p = line->palette();
  QColor c = p.color(QPalette::WindowText);
  c.setAlphaF(0.3f * 0.62f);
  p.setColor(QPalette::Window, c);
  line->setPalette(p);
  return line;
}

// What the error line shows for a failure: the error's own user text, else
// its plain description.
std::optional<std::string> shownText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const AccountError& e) {
    return e.description();  // none for a cancelled sign-in
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    return std::string("unknown error");
  }
}

// A failure as the error tracker may see it: the typed password and the
// pending sign-up's code and verifier are cut out, even when a server echoed
// them back in its reply.
class ReportedFailure : public std::exception {
 public:
  explicit ReportedFailure(std::string text) : text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

std::string withoutSecrets(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
      text.replace(at, secret.size(), "[скрыто]");
    }
  }
  return text;
}

}  // namespace

LoginView::LoginView(Services services, std::function<void()> onClose, QWidget* parent)
    : QWidget(parent), services_(std::move(services)), onClose_(std::move(onClose)) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  form_ = buildForm();
  success_ = buildSuccess();
  choice_ = new ApplePendingView(
      [this] {
        attempt([this](Account::Done<void> done) {
          services_.account.createFromApplePending(std::move(done));
        }, false);
      },
      [this] {
        attempt([this](Account::Done<void> done) {
          services_.account.declineApplePending(std::move(done));
        }, false, [this] { notice_ = Loc::string("apple.haveAccountHint"); });
      },
      this);
  outer->addWidget(form_);
  outer->addWidget(choice_);
  outer->addWidget(success_);

  auto& account = services_.account;
  boolSubs_.push_back({&account.isLoggedIn, account.isLoggedIn.subscribe([this](bool in) {
    // Whatever way the sign-in went, the password is not kept once it is done.
    if (in) password_->clear();
    render();
  })});
  emailSub_ = account.email.subscribe([this](const std::string&) { render(); });
  pendingSub_ = account.applePending.subscribe([this](const std::optional<ApplePending>&) {
    loadPendingEmail();
    render();
  });
  pendingEmailSub_ = account.applePendingEmail.subscribe([this](const std::string&) { render(); });
  // Settings observers hear before the change: look again on the next turn.
  settingsSub_ = services_.settings.observe([this](AppSettings::Field field) {
    if (field == AppSettings::Field::telemetryEnabled || field == AppSettings::Field::language) {
      renderSoon();
    }
  });
  render();
  loadPendingEmail();
}

LoginView::~LoginView() {
  *alive_ = false;
  for (auto& [published, id] : boolSubs_) published->unsubscribe(id);
  services_.account.email.unsubscribe(emailSub_);
  services_.account.applePending.unsubscribe(pendingSub_);
  services_.account.applePendingEmail.unsubscribe(pendingEmailSub_);
}

QWidget* LoginView::buildForm() {
  auto* form = new QWidget(this);
  form->setFixedWidth(viewWidth);
  auto* stack = new QVBoxLayout(form);
  stack->setContentsMargins(padding, padding, padding, padding);
  stack->setSpacing(18);

  // Header: the mark, the product's name, the subtitle.
  auto* header = new QVBoxLayout;
  header->setSpacing(8);
  header->addWidget(new WaveMarkView(form), 0, Qt::AlignHCenter);
  auto* name = new QLabel(directed(QStringLiteral("Quorbel")), form);
  name->setFont(styledFont(TextStyle::largeTitle, QFont::Bold));
  name->setAlignment(centred);
  header->addWidget(name);
  subtitle_ = wrappedLabel({}, TextStyle::callout, Tone::secondary, centred, form);
  header->addWidget(subtitle_);
  stack->addLayout(header);

  // Providers and the "or" line.
  auto* providers = new QVBoxLayout;
  providers->setSpacing(10);
  for (const auto& word : LoginProviders::order()) {
    auto* button = new ProviderButton(word, [this, word] {
      attempt([this, word](Account::Done<void> done) {
        services_.account.loginWithProvider(word, std::move(done));
      }, true);
    }, form);
    providers_.push_back(button);
    providers->addWidget(button);
  }
  auto* orLine = new QHBoxLayout;
  orLine->addWidget(divider(form), 1);
  or_ = new QLabel(form);
  or_->setFont(styledFont(TextStyle::caption));
  setTone(or_, Tone::secondary);
  orLine->addWidget(or_);
  orLine->addWidget(divider(form), 1);
  providers->addLayout(orLine);
  stack->addLayout(providers);

  // E-mail sign-in. The fields submit nothing: Return does nothing here.
  auto* mail = new QVBoxLayout;
  mail->setSpacing(8);
  email_ = new QLineEdit(form);
  email_->setObjectName("email");
  password_ = new QLineEdit(form);
  password_->setObjectName("password");
  password_->setEchoMode(QLineEdit::Password);
  signIn_ = new EmailSignInButton(form);
  QObject::connect(email_, &QLineEdit::textChanged, [this] { render(); });
  QObject::connect(password_, &QLineEdit::textChanged, [this] { render(); });
  QObject::connect(signIn_, &QPushButton::clicked, [this] {
    if (busy_ || email_->text().isEmpty() || password_->text().isEmpty()) return;
    attempt([this](Account::Done<void> done) {
      // Exactly as typed: neither is trimmed.
      services_.account.login(email_->text().toStdString(), password_->text().toStdString(),
                              std::move(done));
    }, false);
  });
  mail->addWidget(email_);
  mail->addWidget(password_);
  mail->addWidget(signIn_);
  register_ = new QLabel(form);
  register_->setFont(styledFont(TextStyle::caption));
  register_->setAlignment(centred);
  register_->setTextFormat(Qt::RichText);
  register_->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
  QObject::connect(register_, &QLabel::linkActivated, [this](const QString&) {
    if (services_.openURL) services_.openURL(services_.registerURL);
  });
  mail->addWidget(register_);
  stack->addLayout(mail);

  errorLine_ = wrappedLabel({}, TextStyle::caption, Tone::red, centred, form);
  errorLine_->setObjectName("error");
  noticeLine_ = wrappedLabel({}, TextStyle::caption, Tone::secondary, centred, form);
  noticeLine_->setObjectName("notice");
  gateNote_ = wrappedLabel({}, TextStyle::caption2, Tone::tertiary, centred, form);
  stack->addWidget(errorLine_);
  stack->addWidget(noticeLine_);
  stack->addWidget(gateNote_);

  auto* crash = new QHBoxLayout;
  crash->setSpacing(6);
  telemetry_ = new QCheckBox(form);
  telemetryLabel_ = wrappedLabel({}, TextStyle::caption2, Tone::secondary,
                                 Qt::AlignLeading | Qt::AlignVCenter, form);
  telemetryLabel_->setBuddy(telemetry_);
  QObject::connect(telemetry_, &QCheckBox::clicked,
                   [this](bool on) { services_.settings.setTelemetryEnabled(on); });
  crash->addWidget(telemetry_, 0, Qt::AlignTop);
  crash->addWidget(telemetryLabel_, 1);
  stack->addLayout(crash);
  return form;
}

QWidget* LoginView::buildSuccess() {
  auto* page = new QWidget(this);
  page->setFixedWidth(viewWidth);
  auto* stack = new QVBoxLayout(page);
  stack->setContentsMargins(padding, padding, padding, padding);
  stack->setSpacing(16);
  stack->addWidget(new SymbolView(Symbol::checkmarkCircleFill, QColor(52, 199, 89), 46, page), 0,
                   Qt::AlignHCenter);
  successTitle_ = wrappedLabel({}, TextStyle::title2, Tone::primary, centred, page);
  successTitle_->setFont(styledFont(TextStyle::title2, QFont::Bold));
  successEmail_ = wrappedLabel({}, TextStyle::body, Tone::secondary, centred, page);
  successEmail_->setObjectName("successEmail");
  successHint_ = wrappedLabel({}, TextStyle::callout, Tone::secondary, centred, page);
  close_ = new QPushButton(page);
  close_->setMinimumHeight(32);
  QObject::connect(close_, &QPushButton::clicked, [this] { if (onClose_) onClose_(); });
  stack->addWidget(successTitle_);
  stack->addWidget(successEmail_);
  stack->addWidget(successHint_);
  stack->addWidget(close_, 0, Qt::AlignHCenter);
  return page;
}

std::string LoginView::windowTitle() {
  auto title = QString::fromStdString(Loc::string("menu.login"));
  title.remove(QChar(0x2026));
  return "Quorbel \u00B7 " + title.trimmed().toStdString();
}

LoginView::State LoginView::state() const {
  if (services_.account.isLoggedIn.get()) return State::signedIn;
  if (services_.account.applePending.get()) return State::choice;
  return State::form;
}

void LoginView::renderSoon() {
  services_.main.post([self = QPointer<LoginView>(this)] {
    if (self) self->render();
  });
}

void LoginView::render() {
  applyDirection(this);
  const auto now = state();
  form_->setVisible(now == State::form);
  choice_->setVisible(now == State::choice);
  success_->setVisible(now == State::signedIn);

  subtitle_->setText(loc("login.subtitle"));
  for (auto* button : providers_) {
    button->retranslate();
    button->setEnabled(!busy_);
  }
  or_->setText(loc("login.or"));
  email_->setPlaceholderText(loc("login.email"));
  password_->setPlaceholderText(loc("login.password"));
  signIn_->setText(loc(busy_ ? "login.signingIn" : "login.emailSignIn"));
  signIn_->setEnabled(!busy_ && !email_->text().isEmpty() && !password_->text().isEmpty());
  register_->setText(QStringLiteral("<span style=\"color:palette(placeholder-text)\">%1</span> "
                                    "<a href=\"register\">%2</a>")
                         .arg(loc("login.noAccount").toHtmlEscaped(),
                              loc("login.register").toHtmlEscaped()));
  errorLine_->setText(qs(error_));
  errorLine_->setVisible(!error_.empty());
  noticeLine_->setText(qs(notice_));
  noticeLine_->setVisible(!notice_.empty());
  gateNote_->setText(loc("login.gateNote"));
  {
    const QSignalBlocker quiet(telemetry_);
    telemetry_->setChecked(services_.settings.telemetryEnabled());
  }
  telemetryLabel_->setText(loc("login.telemetry"));

  successTitle_->setText(loc("login.successTitle"));
  const auto& mail = services_.account.email.get();
  successEmail_->setText(qs(mail));
  successEmail_->setVisible(!mail.empty());
  successHint_->setText(loc("login.successHint"));
  close_->setText(loc("login.close"));

  if (const auto& pending = services_.account.applePending.get()) {
    choice_->render(*pending, services_.account.applePendingEmail.get(), busy_, error_);
  }
  updateGeometry();
  if (isWindow()) adjustSize();
}

void LoginView::attempt(Job job, bool provider, std::function<void()> onSuccess) {
  if (busy_) return;
  busy_ = true;
  providerWaiting_ = provider;
  error_.clear();
  notice_.clear();
  render();
  QPointer<LoginView> self(this);
  job([self, alive = std::weak_ptr<bool>(alive_), onSuccess = std::move(onSuccess)](
          Outcome<void> outcome) {
    if (!self || alive.expired()) return;
    auto* view = self.data();
    if (outcome.ok()) {
      if (view->services_.account.isLoggedIn.get()) {
        Telemetry::event("вход выполнен", "auth.login_ok");
      }
      if (onSuccess) onSuccess();
    } else {
      view->showError(outcome.error());
    }
    view->busy_ = false;
    view->providerWaiting_ = false;
    view->render();
  });
}

void LoginView::showError(const std::exception_ptr& error) {
  const auto shown = shownText(error);
  if (!shown) return;  // the user closed the provider's sign-in: nothing to say
  std::vector<std::string> secrets = {password_->text().toStdString()};
  if (const auto& pending = services_.account.applePending.get()) {
    secrets.push_back(pending->code);
    secrets.push_back(pending->verifier);
  }
  std::string what = *shown;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  const auto reported = withoutSecrets(*shown, secrets);
  Telemetry::error(ReportedFailure(withoutSecrets(what, secrets)), "auth.login_failed",
                   {{"показали_юзеру", reported}});
  error_ = *shown;
  render();
}

void LoginView::loadPendingEmail() {
  const auto& pending = services_.account.applePending.get();
  if (!pending) {
    loadingCode_.reset();
    return;
  }
  if (loadingCode_ == pending->code) return;
  loadingCode_ = pending->code;
  QPointer<LoginView> self(this);
  services_.account.loadApplePendingEmail(
      [self, alive = std::weak_ptr<bool>(alive_), code = pending->code](Outcome<void> outcome) {
        if (!self || alive.expired()) return;
        const auto& now = self->services_.account.applePending.get();
        // A load for a sign-up that has since changed or ended says nothing
        // about the one on screen.
        if (!now || now->code != code) return;
        if (!outcome.ok()) self->showError(outcome.error());
      });
}

void LoginView::windowClosed() {
  if (providerWaiting_) services_.account.cancelProviderSignIn();
  services_.account.abandonApplePending();
}

void LoginView::closeEvent(QCloseEvent* event) {
  windowClosed();
  QWidget::closeEvent(event);
}

void LoginView::showEvent(QShowEvent* event) {
  QWidget* host = window();
  if (host != this && host != watchedWindow_) {
    if (watchedWindow_) watchedWindow_->removeEventFilter(this);
    host->installEventFilter(this);
    watchedWindow_ = host;
  }
  QWidget::showEvent(event);
}

bool LoginView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == watchedWindow_ && event->type() == QEvent::Close) windowClosed();
  return QWidget::eventFilter(watched, event);
}

}  // namespace quorbel::views
