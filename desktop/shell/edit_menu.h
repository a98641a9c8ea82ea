#pragma once

class QMenu;
class QWidget;

namespace quorbel {

// The Edit menu of the application's windows: undo, redo, cut, copy, paste
// and select all with their usual keys (Ctrl in place of Command; redo is
// Ctrl+Shift+Z). Each item calls the slot of the same name on the widget
// that has the keyboard focus. A text field that takes the key itself (it
// claims it before shortcuts are looked at) is left to do so alone.
namespace EditMenu {

// A new menu titled with "menu.edit"; the caller owns it.
QMenu* build(QWidget* parent = nullptr);
// Makes the items' keys work in `window`.
void install(QWidget& window, QMenu& menu);

}  // namespace EditMenu

}  // namespace quorbel
