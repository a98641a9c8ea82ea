#pragma once

#include <array>
#include <vector>

#include <QWidget>

#include "desktop/views/permissions.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace quorbel::views {

class SymbolView;

// The four permission states as rows, the button that runs the full check
// and what the check does. Holds no state: it redraws when the permissions
// publish a change, and reads the states again each time it is shown.
class PermissionsSectionView : public QWidget {
 public:
  explicit PermissionsSectionView(Permissions& perms, QWidget* parent = nullptr);
  ~PermissionsSectionView() override;

  struct Row {
    SymbolView* symbol;
    QLabel* title;
    QLabel* state;
  };
  const std::array<Row, 4>& rows() const { return rows_; }
  QPushButton* checkButton() const { return check_; }
  QProgressBar* progress() const { return progress_; }
  // What to do when the desktop runs no notification service; hidden
  // otherwise.
  QLabel* serviceHint() const { return serviceHint_; }
  // Why nothing can be recorded while no audio server answers; hidden
  // otherwise.
  QLabel* audioHint() const { return audioHint_; }
  QLabel* busHint() const { return busHint_; }
  // The title of the first row whose grant is missing (or that no audio
  // server can give), else of the first one not granted yet; null when
  // nothing is missing.
  QLabel* firstMissingRow() const;

  // The row's symbol, colour and text key for a state.
  static void describe(PermState state, int& symbol, QColor& color, const char*& key);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void render();

  Permissions& perms_;
  std::vector<std::pair<Published<PermState>*, int>> stateSubs_;
  int checkingSub_ = 0;
  int serviceSub_ = 0;
  int audioSub_ = 0;
  int busSub_ = 0;
  std::array<Row, 4> rows_{};
  QPushButton* check_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QLabel* checkHint_ = nullptr;
  QLabel* staleHint_ = nullptr;
  QLabel* serviceHint_ = nullptr;
  QLabel* audioHint_ = nullptr;
  QLabel* busHint_ = nullptr;
};

}  // namespace quorbel::views
