#pragma once

#include <functional>
#include <string>

#include <QWidget>

#include "desktop/services/apple_pending.h"

class QLabel;
class QPushButton;

namespace quorbel::views {

// The choice after an Apple sign-in the server has no account for: create a
// new account, or sign in to the one the user already has. The login view
// fills in the e-mail, busy flag and error and carries out the choices; this
// view only shows them and reports the button pressed.
class ApplePendingView : public QWidget {
 public:
  ApplePendingView(std::function<void()> onCreate, std::function<void()> onHaveAccount,
                   QWidget* parent = nullptr);

  // Redraws for the given state; texts are looked up anew.
  void render(const ApplePending& pending, const std::string& email, bool busy,
            const std::string& error);

  QPushButton* createButton() const { return create_; }
  QPushButton* haveAccountButton() const { return haveAccount_; }
  QLabel* relayLabel() const { return relay_; }
  QLabel* errorLabel() const { return error_; }

  static constexpr int viewWidth = 360;
  static constexpr int padding = 28;
  static constexpr int spacing = 14;
  static constexpr int buttonSpacing = 8;

 protected:
  // Return presses the create button while it is enabled, never the other.
  void keyPressEvent(QKeyEvent* event) override;

 private:
  std::function<void()> onCreate_;
  std::function<void()> onHaveAccount_;
  QLabel* title_;
  QLabel* body_;
  QLabel* relay_;
  QLabel* error_;
  QWidget* buttons_;
  QPushButton* create_;
  QPushButton* haveAccount_;
};

}  // namespace quorbel::views
