#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorbel {

// The content of a toast, as plain values: the panel's view draws it and
// calls an action when its button is pressed.
struct ToastView {
  struct Action {
    std::string label;
    std::function<void()> action;
  };

  std::string title;
  std::string body_;
  std::vector<Action> actions;
  std::optional<std::string> warn;
  double width = 360;
};

struct ToastSize {
  double width = 0;
  double height = 0;
  bool operator==(const ToastSize&) const = default;
};

// A point or an area in screen coordinates, y growing downwards.
struct ToastPoint {
  double x = 0;
  double y = 0;
  bool operator==(const ToastPoint&) const = default;
};
struct ToastRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// Where toasts appear: a small floating panel that never takes the focus and
// stays up while the application is in the background.
class ToastPresenter {
 public:
  virtual ~ToastPresenter() = default;
  // The size the view wants at its width.
  virtual ToastSize fittingSize(const ToastView& view) = 0;
  // The main screen's area not taken by panels and docks; none without a screen.
  virtual std::optional<ToastRect> visibleFrame() = 0;
  // Shows the view at `origin` (its top-left corner), in front.
  virtual void show(ToastView view, ToastPoint origin, ToastSize size) = 0;
  // Takes the panel away. May be called from inside one of its actions.
  virtual void hide() = 0;
};

// Toasts for tests and the demo: records what is shown and presses buttons.
class SimToastPresenter final : public ToastPresenter {
 public:
  struct Shown {
    ToastView view;
    ToastPoint origin;
    ToastSize size;
  };

  std::optional<ToastRect> frame = ToastRect{0, 0, 1440, 875};
  double height = 120;  // every view's fitting height

  std::optional<Shown> current;  // on screen now
  std::vector<std::string> titles;  // every toast shown, in order
  int hides = 0;

  ToastSize fittingSize(const ToastView& view) override { return {view.width, height}; }
  std::optional<ToastRect> visibleFrame() override { return frame; }
  void show(ToastView view, ToastPoint origin, ToastSize size) override {
    titles.push_back(view.title);
    current = Shown{std::move(view), origin, size};
  }
  void hide() override {
    ++hides;
    current.reset();
  }

  // Presses the button with that label on the toast on screen; false when
  // there is none. The view is held while its action runs, as a panel would.
  bool press(const std::string& label) {
    if (!current) return false;
    const ToastView view = current->view;
    for (const auto& a : view.actions) {
      if (a.label == label) {
        a.action();
        return true;
      }
    }
    return false;
  }
};

}  // namespace quorbel
