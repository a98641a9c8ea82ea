#include "desktop/shell/bare_tray_ui.h"

#include <cstdio>

#include <QAction>
#include <QColor>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

#include "desktop/detection/question_answers.h"
#include "desktop/services/app_settings.h"
#include "desktop/services/loc.h"

namespace quorbel {

namespace {

QIcon dotIcon(bool recording, bool paused, bool signedOut) {
  QPixmap pixmap(22, 22);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  const QColor ink = recording && !paused ? QColor(220, 40, 40) : QColor(90, 90, 90);
  QPen pen(ink, 2.0);
  if (signedOut) pen.setStyle(Qt::DashLine);
  painter.setPen(pen);
  if (recording) painter.setBrush(ink);
  painter.drawEllipse(QRectF(4, 4, 14, 14));
  return QIcon(pixmap);
}

QString text(const char* key) { return QString::fromStdString(Loc::string(key)); }

}  // namespace

BareTrayUi::BareTrayUi() = default;
BareTrayUi::~BareTrayUi() = default;

void BareTrayUi::showRecordingToast(const std::string& appID) {
  if (answers_ != nullptr) answers_->showToast(appID);
}

void BareTrayUi::showAppQuestionToast(const std::string& appID, const std::string& label) {
  if (answers_ != nullptr) answers_->showAppQuestionToast(appID, label);
}

void BareTrayUi::dismissToast() {
  if (answers_ != nullptr) answers_->dismissToast();
}

bool BareTrayUi::questionToastShown() const { return answers_ != nullptr && answers_->questionToastShown(); }

void BareTrayUi::createStatusItem() {
  if (tray_) return;
  tray_ = std::make_unique<QSystemTrayIcon>();
  menu_ = std::make_unique<QMenu>();
  tray_->setContextMenu(menu_.get());
  QObject::connect(menu_.get(), &QMenu::aboutToShow, menu_.get(), [this] { populate(); });
  tray_->setIcon(dotIcon(false, false, false));
}

void BareTrayUi::setStatusItemVisible(bool visible) {
  visible_ = visible;
  if (tray_) tray_->setVisible(visible);
}

bool BareTrayUi::statusItemVisible() const { return visible_; }

bool BareTrayUi::restoreMenubarIcon() {
  const bool wasHidden = !visible_;
  if (!AppSettings::shared().showMenubarIcon()) AppSettings::shared().setShowMenubarIcon(true);
  setStatusItemVisible(true);
  return wasHidden;
}

void BareTrayUi::setIcon(bool recording, bool paused) {
  recording_ = recording;
  paused_ = paused;
  renderIcon();
}

void BareTrayUi::renderIcon() {
  if (!tray_) return;
  const bool signedOut = actions_ != nullptr && actions_->shellState().iconSignedOut;
  tray_->setIcon(dotIcon(recording_, paused_, signedOut));
}

void BareTrayUi::populate() {
  if (!menu_ || actions_ == nullptr) return;
  // Items are rebuilt before each opening; the ones that go are deleted
  // later, as one of them may be the item being triggered.
  for (QAction* action : menu_->actions()) {
    menu_->removeAction(action);
    action->deleteLater();
  }
  const ShellState state = actions_->shellState();
  ShellActions* actions = actions_;
  if (state.capturing) {
    QObject::connect(menu_->addAction(text("menu.stop")), &QAction::triggered, menu_.get(),
                     [actions] { actions->stopRecording(); });
    QObject::connect(menu_->addAction(text(state.paused ? "menu.resumeHK" : "menu.pauseHK")),
                     &QAction::triggered, menu_.get(), [actions] { actions->togglePause(); });
  } else {
    QObject::connect(menu_->addAction(text("menu.recordAll")), &QAction::triggered, menu_.get(),
                     [actions] { actions->startRecording(); });
  }
  QAction* automatic = menu_->addAction(text("menu.autoRecord"));
  automatic->setCheckable(true);
  automatic->setChecked(AppSettings::shared().autoMode() != AutoMode::off);
  QObject::connect(automatic, &QAction::triggered, menu_.get(),
                   [actions] { actions->toggleAuto(); });
  menu_->addSeparator();
  QObject::connect(menu_->addAction(text("menu.quit")), &QAction::triggered, menu_.get(),
                   [actions] { actions->quit(); });
}

void BareTrayUi::refreshTooltip() {
  if (!tray_ || actions_ == nullptr) return;
  const ShellState state = actions_->shellState();
  tray_->setToolTip(state.pendingCount > 0
                        ? QString::fromStdString(Loc::format(Loc::string("menu.queuePending"),
                                                             {std::int64_t{state.pendingCount}}))
                        : QString("Quorbel"));
}

void BareTrayUi::alert(const std::string& title, const std::string& body) {
  std::fprintf(stderr, "alert: %s — %s\n", title.c_str(), body.c_str());
}

void BareTrayUi::openLogin() { std::fprintf(stderr, "login: the sign-in window is wanted\n"); }

}  // namespace quorbel
