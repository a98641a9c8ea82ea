#pragma once

#include <QPointer>
#include <QWidget>

#include "desktop/detection/toast_presenter.h"

namespace quorbel {

// The toasts on the desktop: a frameless panel that stays above other
// windows and never takes the focus, holding the toast's view. A button may
// hide the panel from inside its own click: the panel goes on the next turn
// of the loop. Without a screen (offscreen) the panel is still made and
// placed, so that it can be looked at.
class QtToastPresenter final : public ToastPresenter {
 public:
  QtToastPresenter() = default;
  ~QtToastPresenter() override;
  QtToastPresenter(const QtToastPresenter&) = delete;
  QtToastPresenter& operator=(const QtToastPresenter&) = delete;

  ToastSize fittingSize(const ToastView& view) override;
  std::optional<ToastRect> visibleFrame() override;
  void show(ToastView view, ToastPoint origin, ToastSize size) override;
  void hide() override;

  // The panel on screen, or null.
  QWidget* panel() const { return panel_.data(); }

 private:
  QPointer<QWidget> panel_;
};

}  // namespace quorbel
