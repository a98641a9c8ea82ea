#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QWidget>

namespace quorbel::views {

struct ToastAction {
  std::string label;
  std::function<void()> action;
};

// The content of the small floating panel that says a call is being recorded
// or asks the short question about an unknown application: a red dot and a
// one-line title, a body, an optional warning and the buttons two to a row.
// Texts arrive ready to show; the view looks nothing up and keeps no state.
class ToastView : public QWidget {
 public:
  ToastView(std::string title, std::string body, std::vector<ToastAction> actions,
            std::optional<std::string> warn, int width, QWidget* parent = nullptr);

  static constexpr int cornerRadius = 12;
  static constexpr int padding = 14;
  static constexpr int spacing = 10;
  static constexpr int rowSpacing = 8;
  static constexpr int dotDiameter = 8;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace quorbel::views
