#include "desktop/shell/status_menu.h"

#include <QAction>
#include <QDateTime>
#include <QFileInfo>
#include <QFont>
#include <QKeySequence>
#include <QLocale>
#include <QMenu>

#include "desktop/capture/sidecar_file.h"
#include "desktop/services/loc.h"
#include "desktop/services/text_separator.h"
#include "desktop/shell/status_queue.h"
#include "desktop/views/view_text.h"
#include "platform/statusitem/status_symbols.h"

namespace quorbel {
namespace {

// The one menu key that is also a global hot key (Tray::registerHotkeys);
// the menu shows no key that nothing answers.
constexpr const char* recordKey = "Ctrl+Alt+R";

QString q(const std::string& s) { return QString::fromStdString(s); }
std::string localized(const std::string& key, const std::vector<Loc::Arg>& args = {}) {
  return Loc::format(Loc::string(key), args);
}

// Qt lays a menu item's text out as a left-to-right paragraph even in a
// right-to-left menu: a closing mark keeps a trailing "…" or ")" of a
// right-to-left text at the end its reader ends at.
QString itemText(const std::string& title) {
  QString text = q(title);
  if (views::rightToLeft() && text.isRightToLeft()) text += QChar(0x200F);
  return text;
}

QAction* addItem(QMenu& menu, const std::string& title, std::function<void()> action = {},
                 const std::string& symbol = {}, const char* key = nullptr) {
  QAction* item = menu.addAction(itemText(title));
  if (!symbol.empty()) {
    const QIcon image = platform::symbolImage(symbol);
    if (!image.isNull()) item->setIcon(image);
  }
  if (key) item->setShortcut(QKeySequence(QString::fromLatin1(key)));
  if (action) {
    QObject::connect(item, &QAction::triggered, item, [action = std::move(action)] { action(); });
  } else {
    item->setEnabled(false);
  }
  return item;
}

QDateTime toQt(std::chrono::system_clock::time_point t) {
  return QDateTime::fromSecsSinceEpoch(
      std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

std::string shortTime(std::chrono::system_clock::time_point t) {
  return views::appLocale().toString(toQt(t).time(), QLocale::ShortFormat).toStdString();
}

std::string shortDateTime(const QDateTime& t) {
  return views::appLocale().toString(t, QLocale::ShortFormat).toStdString();
}

std::string capitalised(std::string s) {
  QString text = q(s);
  if (!text.isEmpty()) text[0] = text[0].toUpper();
  return text.toStdString();
}

void addDeliveredNote(QMenu& menu, const MenuSources& sources) {
  if (auto note = sources.deliveredNote()) addItem(menu, *note, {}, "info.circle");
}

void addQueueRows(QMenu& submenu, const RecordingsStore::Split& split, const MenuSources& sources,
                  const MenuActions& actions) {
  const auto sending = sources.sendingName();
  const std::int64_t now = sources.now();
  const auto [rows, more] = queueOrder(split.waiting, split.refused);
  for (const QueueRow& row : rows) {
    // The creation date; now when the file system cannot say.
    const QFileInfo info(q(row.url.string()));
    const QDateTime created = info.birthTime().isValid() ? info.birthTime() : QDateTime::currentDateTime();
    const auto meta = readMeta(row.url);
    const std::string name =
        meta && !meta->name.empty() ? meta->name : capitalised(Loc::string("record.untitled"));
    const std::string date = shortDateTime(created);
    std::string title = name + separatorBetween(name, date) + date;
    std::function<void()> action = actions.revealOutput;
    bool enabled = true;
    if (row.refused) {
      const ResendRowText resend = resendRow(readResendState(row.url), now);
      title += separatorBetween(title, resend.text) + resend.text;
      enabled = resend.enabled;
      if (resend.enabled) {
        action = [resend = actions.resendRecording, url = row.url] { resend(url); };
      }
    }
    const std::string symbol = row.refused ? "exclamationmark.triangle"
                               : sending && sending->rfind(name, 0) == 0 ? "arrow.up.circle"
                                                                          : "clock";
    QAction* item = addItem(submenu, title, action, symbol);
    item->setEnabled(enabled);
    item->setData(q(row.url.string()));
  }
  if (more > 0) addItem(submenu, localized("menu.andMore", {std::int64_t{more}}));
}

void addQueueStatus(QMenu& menu, const MenuSources& sources, const MenuActions& actions) {
  const RecordingsStore::Split split = sources.pendingSplit();
  if (split.waiting.empty() && split.refused.empty()) {
    if (auto at = sources.lastSuccessAt()) {
      addItem(menu, localized("menu.allSent", {shortTime(*at)}), {}, "checkmark.circle");
      addDeliveredNote(menu, sources);
    }
    return;
  }
  const QueueHeadline headline =
      queueHeadline(static_cast<int>(split.waiting.size()), static_cast<int>(split.refused.size()),
                    sources.sendingName().has_value(), sources.loggedIn());
  auto* submenu = new QMenu(&menu);
  addQueueRows(*submenu, split, sources, actions);
  QAction* item = addItem(menu, headline.title, {}, headline.symbol);
  item->setMenu(submenu);
  item->setEnabled(true);
  addDeliveredNote(menu, sources);
  if (auto refusal = sources.refusal()) {
    addItem(menu, refusal->menuLine, {}, "exclamationmark.triangle");
    switch (refusal->remedy) {
      case RefusalLine::Remedy::signIn:
        addItem(menu, localized("menu.login"), actions.openLogin, "person.crop.circle");
        break;
      case RefusalLine::Remedy::accountPage:
        addItem(menu, localized("menu.openAccount"), actions.openAccountSite, "safari");
        break;
      case RefusalLine::Remedy::showFile:
        addItem(menu, localized("menu.showFolder"), actions.revealRefused, "folder");
        break;
    }
  }
}

void addProblem(QMenu& menu, const MenuSources& sources, const RecordingsStore::Gate& gate) {
  const auto problem = sources.currentProblem();
  if (!problem) return;
  if (problem->kind == ProblemLine::Kind::needLogin && sources.loggedIn()) {
    sources.clearProblem();
    return;
  }
  if (problem->kind == ProblemLine::Kind::notStarted && gate.ok) {
    sources.clearProblem();
    return;
  }
  if (!gate.ok && problem->menuLine == gate.reason) return;
  QAction* line = addItem(menu, problem->menuLine, {}, "exclamationmark.triangle");
  line->setToolTip(q(problem->body));
}

// Old items may be the sender of the signal being handled right now (sign
// out, pause): they leave the menu at once and are deleted later.
void removeAll(QMenu& menu) {
  const auto items = menu.actions();
  for (QAction* item : items) {
    menu.removeAction(item);
    if (QMenu* sub = item->menu(); sub && sub->parent() == &menu) sub->deleteLater();
    if (item->parent() == &menu) item->deleteLater();
  }
}

}  // namespace

void populate(QMenu& menu, const MenuSources& sources, const MenuActions& actions) {
  removeAll(menu);
  // In the interface's language's direction, as the windows are, whatever
  // the desktop's own language.
  menu.setLayoutDirection(views::rightToLeft() ? Qt::RightToLeft : Qt::LeftToRight);

  if (sources.loggedIn()) {
    const std::string email = sources.email();
    addItem(menu, email.empty() ? localized("menu.accountConnected") : localized("menu.loggedInAs", {email}));
    addItem(menu, localized("menu.logout"), actions.logout);
  } else {
    addItem(menu, localized("menu.login"), actions.openLogin);
  }
  menu.addSeparator();

  if (sources.audioServerAnswers && !sources.audioServerAnswers()) {
    // Stands above the record items: with no server they cannot work, and
    // the permissions section says why.
    QAction* line = addItem(menu, localized("menu.noAudioServer"),
                            actions.openPermissions ? actions.openPermissions : actions.openSettings,
                            "exclamationmark.triangle");
    line->setToolTip(q(localized("audio.noServerBody")));
  }
  if (!sources.captureRunning()) {
    addItem(menu, localized("menu.recordAll"), actions.startRecording, {}, recordKey);
  } else {
    addItem(menu, localized("menu.stop"), actions.stopRecording, {}, recordKey);
    addItem(menu, localized(sources.capturePaused() ? "menu.resumeHK" : "menu.pauseHK"),
            actions.togglePause);
  }
  QAction* autoItem = addItem(menu, localized("menu.autoRecord"), actions.toggleAuto);
  autoItem->setCheckable(true);
  autoItem->setChecked(sources.autoModeOn());

  addQueueStatus(menu, sources, actions);

  const RecordingsStore::Gate gate = sources.canRecord();
  if (!gate.ok) addItem(menu, gate.reason, {}, "exclamationmark.triangle");
  addProblem(menu, sources, gate);
  if (const int broken = sources.brokenCount(); broken > 0) {
    addItem(menu, localized("menu.brokenRecordings", {std::int64_t{broken}}), actions.revealBroken,
            "exclamationmark.triangle");
  }
  if (sources.permissionsMissing()) {
    addItem(menu, localized("menu.permissions"), actions.openPermissions ? actions.openPermissions : actions.openSettings,
            "lock.trianglebadge.exclamationmark");
  }

  menu.addSeparator();
  addItem(menu, localized("menu.settings"), actions.openSettings, "gearshape");
  addItem(menu, localized("menu.openAccount"), actions.openAccountSite, "safari");
  addItem(menu, localized("menu.showFolder"), actions.revealOutput, "folder");
  addItem(menu, localized("menu.quit"), actions.quit, "power");

  menu.addSeparator();
  QAction* version = addItem(menu, sources.versionLine());
  QFont small = menu.font();
  small.setPointSizeF(small.pointSizeF() > 0 ? small.pointSizeF() * 0.85 : 8);
  version->setFont(small);
}

std::string versionText(const std::string& version, const std::string& build,
                        const std::optional<std::chrono::system_clock::time_point>& builtAt) {
  std::string line = "Quorbel " + (version.empty() ? "0" : version) + " (" +
                     (build.empty() ? "0" : build) + ")";
  if (builtAt) {
    const std::string date = views::appLocale().toString(toQt(*builtAt).date(), QLocale::ShortFormat).toStdString();
    line += separatorBetween(line, date) + date;
  }
  return line;
}

}  // namespace quorbel
