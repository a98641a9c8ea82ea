#include "desktop/shell/qt_toast_presenter.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <QGuiApplication>
#include <QLayout>
#include <QScreen>
#include <QVBoxLayout>

#include "desktop/views/toast_view.h"

namespace quorbel {

namespace {

views::ToastView* makeView(const ToastView& view, QWidget* parent) {
  std::vector<views::ToastAction> actions;
  actions.reserve(view.actions.size());
  for (const auto& a : view.actions) actions.push_back({a.label, a.action});
  return new views::ToastView(view.title, view.body_, std::move(actions), view.warn,
                              static_cast<int>(std::lround(view.width)), parent);
}

int heightOf(QWidget& widget, int width) {
  if (QLayout* layout = widget.layout()) layout->activate();
  const int wanted = widget.hasHeightForWidth() ? widget.heightForWidth(width) : -1;
  return std::max(wanted, widget.sizeHint().height());
}

}  // namespace

QtToastPresenter::~QtToastPresenter() { delete panel_.data(); }

ToastSize QtToastPresenter::fittingSize(const ToastView& view) {
  std::unique_ptr<views::ToastView> probe(makeView(view, nullptr));
  const int width = probe->width();
  return {static_cast<double>(width), static_cast<double>(heightOf(*probe, width))};
}

std::optional<ToastRect> QtToastPresenter::visibleFrame() {
  const QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return std::nullopt;
  const QRect area = screen->availableGeometry();
  return ToastRect{static_cast<double>(area.x()), static_cast<double>(area.y()),
                   static_cast<double>(area.width()), static_cast<double>(area.height())};
}

void QtToastPresenter::show(ToastView view, ToastPoint origin, ToastSize size) {
  hide();
  auto* panel = new QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                                         Qt::WindowDoesNotAcceptFocus);
  panel->setObjectName("toastPanel");
  panel->setAttribute(Qt::WA_ShowWithoutActivating);
  panel->setAttribute(Qt::WA_TranslucentBackground);
  auto* stack = new QVBoxLayout(panel);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->addWidget(makeView(view, panel));
  const QSize wanted(static_cast<int>(std::lround(size.width)), static_cast<int>(std::lround(size.height)));
  panel->resize(wanted.expandedTo(panel->minimumSizeHint()));
  panel->move(static_cast<int>(std::lround(origin.x)), static_cast<int>(std::lround(origin.y)));
  panel->show();
  // Some window managers place a new window where they like: it goes back
  // where the toast belongs.
  panel->move(static_cast<int>(std::lround(origin.x)), static_cast<int>(std::lround(origin.y)));
  panel_ = panel;
}

void QtToastPresenter::hide() {
  if (!panel_) return;
  QWidget* panel = panel_.data();
  panel_.clear();
  panel->hide();
  // The button whose click got here is inside the panel.
  panel->deleteLater();
}

}  // namespace quorbel
