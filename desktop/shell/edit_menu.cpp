#include "desktop/shell/edit_menu.h"

#include <QAction>
#include <QApplication>
#include <QKeySequence>
#include <QMenu>
#include <QWidget>

#include "desktop/services/loc.h"

namespace quorbel::EditMenu {
namespace {

struct Item {
  const char* key;
  const char* slot;
  const char* shortcut;  // empty: a separator
};
constexpr Item items[] = {
    {"menu.undo", "undo", "Ctrl+Z"},
    {"menu.redo", "redo", "Ctrl+Shift+Z"},
    {nullptr, nullptr, nullptr},
    {"menu.cut", "cut", "Ctrl+X"},
    {"menu.copy", "copy", "Ctrl+C"},
    {"menu.paste", "paste", "Ctrl+V"},
    {"menu.selectAll", "selectAll", "Ctrl+A"},
};

QString text(const char* key) { return QString::fromStdString(Loc::string(key)); }

}  // namespace

QMenu* build(QWidget* parent) {
  auto* menu = new QMenu(text("menu.edit"), parent);
  for (const Item& item : items) {
    if (item.key == nullptr) {
      menu->addSeparator();
      continue;
    }
    QAction* action = menu->addAction(text(item.key));
    action->setShortcut(QKeySequence(QString::fromLatin1(item.shortcut)));
    action->setShortcutContext(Qt::ApplicationShortcut);
    const char* slot = item.slot;
    QObject::connect(action, &QAction::triggered, action, [slot] {
      if (QWidget* focus = QApplication::focusWidget()) {
        QMetaObject::invokeMethod(focus, slot, Qt::DirectConnection);
      }
    });
  }
  return menu;
}

void install(QWidget& window, QMenu& menu) {
  for (QAction* action : menu.actions()) {
    if (!action->isSeparator()) window.addAction(action);
  }
}

}  // namespace quorbel::EditMenu
