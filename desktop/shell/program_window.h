#pragma once

#include <functional>
#include <memory>
#include <string>

#include <QWidget>

#include "desktop/shell/status_menu.h"

class QMenu;
class QVBoxLayout;

namespace quorbel {

// The application's own window on a desktop that shows no tray icons: what
// the tray menu would offer (the state, sign in or out, record and stop, the
// settings, the recordings folder, quit), laid out as the window's rows and
// built by the very code that builds the menu, so the two never differ.
// Closing it only hides it; the application goes on in the background.
class ProgramWindow final : public QWidget {
 public:
  ProgramWindow(MenuSources sources, MenuActions actions, std::function<std::string()> state);
  ~ProgramWindow() override;

  // Builds the rows again from the sources (the shell's state changed).
  void refresh();
  // Shows the window, raised, with the note that the desktop shows no tray
  // icons above the rows when `withNote`.
  void present(bool withNote);
  // A tray host came: the note no longer holds.
  void dropNote();

  // Read by tests.
  bool noteShown() const;
  QMenu& rows() { return *menu_; }

 private:
  MenuSources sources_;
  MenuActions actions_;
  std::function<std::string()> state_;
  std::unique_ptr<QMenu> menu_;
  QVBoxLayout* layout_ = nullptr;
  QWidget* note_ = nullptr;
  QWidget* body_ = nullptr;
};

}  // namespace quorbel
