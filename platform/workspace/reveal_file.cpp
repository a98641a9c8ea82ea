#include "platform/workspace/reveal_file.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStringList>
#include <QUrl>

#include "platform/webauth/spawn_open.h"

namespace quorbel::platform {
namespace {

bool xdgOpen(const std::string& folder) { return spawnAndReap("xdg-open", folder); }

}  // namespace

FreedesktopFileReveal::FreedesktopFileReveal(Opener opener)
    : opener_(opener ? std::move(opener) : Opener(xdgOpen)) {}

void FreedesktopFileReveal::showFolder(const std::filesystem::path& folder) {
  call("ShowFolders", folder, folder);
}

void FreedesktopFileReveal::selectFile(const std::filesystem::path& file) {
  call("ShowItems", file, file.parent_path());
}

void FreedesktopFileReveal::call(const char* method, const std::filesystem::path& item,
                                 const std::filesystem::path& fallbackFolder) {
  const QString uri = QUrl::fromLocalFile(QString::fromStdString(item.string())).toString(QUrl::FullyEncoded);
  QDBusConnection bus = QDBusConnection::sessionBus();
  Opener opener = opener_;
  const std::string fallback = fallbackFolder.string();
  if (!bus.isConnected()) {
    opener(fallback);
    return;
  }
  QDBusMessage message = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
      QStringLiteral("org.freedesktop.FileManager1"), QString::fromLatin1(method));
  message << QStringList{uri} << QString();
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(message, 5000));
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                   [opener, fallback](QDBusPendingCallWatcher* w) {
                     w->deleteLater();
                     if (w->isError()) opener(fallback);
                   });
}

}  // namespace quorbel::platform
