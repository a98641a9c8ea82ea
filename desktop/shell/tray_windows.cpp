#include "desktop/shell/tray_windows.h"

#include <cmath>

#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include "desktop/services/loc.h"
#include "desktop/services/telemetry.h"

namespace quorbel {

std::string windowTitle(const std::string& menuKey) {
  QString text = QString::fromStdString(Loc::string(menuKey));
  text.remove(QChar(0x2026));
  return "Quorbel \u00B7 " + text.trimmed().toStdString();
}

QPoint centeredOrigin(const QRect& visible, const QSize& frame) {
  const double x = visible.x() + (visible.width() - frame.width()) * 0.5;
  const double y = visible.y() + (visible.height() - frame.height()) * 0.5;
  return {static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y))};
}

void centerOnScreen(QWidget& window) {
  QScreen* screen = window.screen();
  if (screen == nullptr) screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  window.move(centeredOrigin(screen->availableGeometry(), window.frameGeometry().size()));
}

TrayWindows::TrayWindows(platform::ActivationPolicyState& policy, Hosts hosts)
    : policy_(policy), hosts_(std::move(hosts)) {}

TrayWindows::~TrayWindows() {
  delete login_;
  delete settings_;
}

QWidget* TrayWindows::buildWindow(std::unique_ptr<QWidget> view, const std::string& menuKey) {
  auto* window = new QWidget(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                                          Qt::CustomizeWindowHint);
  window->setWindowTitle(QString::fromStdString(windowTitle(menuKey)));
  auto* layout = new QVBoxLayout(window);
  layout->setContentsMargins(0, 0, 0, 0);
  // The window is as large as its content asks, and follows it: a line
  // that appears later (an error under the sign-in form) makes it taller
  // instead of pressing the rest onto each other.
  if (view) {
    layout->setSizeConstraint(QLayout::SetFixedSize);
    layout->addWidget(view.release());
  } else {
    window->setFixedSize(1, 1);
  }
  window->adjustSize();
  window->installEventFilter(this);
  if (hosts_.prepare) hosts_.prepare(*window);
  return window;
}

void TrayWindows::show(QWidget& window) {
  centerOnScreen(window);
  policy_.set(platform::ActivationPolicy::regular);
  window.show();
  window.raise();
  window.activateWindow();
}

void TrayWindows::openLogin() {
  Telemetry::crumb("открыл окно входа", "user");
  if (login_ == nullptr) {
    login_ = buildWindow(hosts_.loginView ? hosts_.loginView() : nullptr, "menu.login");
  }
  show(*login_);
}

void TrayWindows::openSettings() {
  Telemetry::crumb("открыл настройки", "user");
  if (settings_ == nullptr) {
    settings_ = buildWindow(hosts_.settingsView ? hosts_.settingsView() : nullptr, "menu.settings");
  }
  show(*settings_);
}

void TrayWindows::closeLogin() {
  if (login_ != nullptr) login_->close();
}

bool TrayWindows::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Close) {
    QTimer::singleShot(0, this, [this, window = static_cast<QWidget*>(watched)] { windowClosed(window); });
  }
  return QObject::eventFilter(watched, event);
}

// Runs on the loop turn after the close, when the window is no longer
// visible.
void TrayWindows::windowClosed(QWidget* window) {
  if (window == settings_ && !settings_->isVisible()) {
    settings_->removeEventFilter(this);
    settings_->deleteLater();
    settings_ = nullptr;
  } else if (window == login_ && !login_->isVisible() && hosts_.abandonApplePending) {
    hosts_.abandonApplePending();
  }
  const bool anyVisible = (settings_ != nullptr && settings_->isVisible()) ||
                          (login_ != nullptr && login_->isVisible());
  if (!anyVisible) policy_.set(platform::ActivationPolicy::accessory);
}

}  // namespace quorbel
