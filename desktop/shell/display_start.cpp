#include "desktop/shell/display_start.h"

#include <cstdio>
#include <string>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QStringList>
#include <QVariantMap>

#include "desktop/services/loc.h"
#include "desktop/shell/shell_log.h"
#include "desktop/views/app_icon.h"

namespace quorbel {
namespace {

// How long the notice may take to be handed to the notification server.
constexpr int kNoticeTimeoutMs = 2000;

void postNotice(int argc, char** argv, const std::string& body) {
  QCoreApplication application(argc, argv);
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.Notifications"),
                                                     QStringLiteral("/org/freedesktop/Notifications"),
                                                     QStringLiteral("org.freedesktop.Notifications"),
                                                     QStringLiteral("Notify"));
  call << QStringLiteral("Quorbel") << 0u << QString::fromLatin1(views::AppIcon::themeName)
       << QStringLiteral("Quorbel") << QString::fromStdString(body) << QStringList() << QVariantMap() << -1;
  bus.call(call, QDBus::Block, kNoticeTimeoutMs);
}

}  // namespace

std::optional<platform::DisplayChoice> chooseDisplayOrTell(int argc, char** argv) {
  const platform::DisplayChoice choice = platform::chooseDisplay(platform::DisplaySession::fromEnvironment());
  if (choice.usable) {
    // The variable is often set for a whole session, for other programs:
    // Qt would abort on it here.
    if (choice.setAside) {
      shellLog("экран: QT_QPA_PLATFORM=" + *choice.setAside + " здесь не работает (нет модуля Qt или экрана), берём " +
               choice.platform.value_or("выбор Qt"));
    }
    return choice;
  }
  const std::string body = Loc::string("display.unavailable");
  shellLog("экран: есть только Wayland, X-сервера нет и модуля Wayland для Qt нет, окна показать негде");
  std::fprintf(stderr, "quorbel: %s\n", body.c_str());
  postNotice(argc, argv, body);
  return std::nullopt;
}

}  // namespace quorbel
