#include "desktop/views/ax_guide.h"

#include <cmath>

#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>

#include "desktop/services/telemetry.h"
#include "desktop/views/view_text.h"

namespace quorbel::views {

namespace {
constexpr const char* axPromptShownKey = "axPromptShown";
}

AXGuide::AXGuide(Services services) : services_(std::move(services)) {}

AXGuide::~AXGuide() {
  *alive_ = false;
  close();
}

std::optional<AXGuideModel::Stage> AXGuide::stage() const {
  if (!model_) return std::nullopt;
  return model_->stage.get();
}

void AXGuide::show(bool intro) {
  close();
  ++generation_;
  model_ = std::make_shared<AXGuideModel>(intro ? AXGuideModel::Stage::intro
                                                : AXGuideModel::Stage::steps);
  // A question answered with its buttons or the keyboard (Return opens the
  // settings): the panel takes the focus when it appears, as a dialog does.
  panel_ = std::make_unique<QWidget>(
      nullptr, Qt::Tool | Qt::WindowStaysOnTopHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  panel_->setWindowTitle(QStringLiteral("Quorbel"));
  auto* layout = new QVBoxLayout(panel_.get());
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSizeConstraint(QLayout::SetFixedSize);
  layout->addWidget(new AXGuideView(
      model_, services_.appName, services_.appIcon,
      [this](AXGuideModel& model) { openSettings(model); }, [this] { later(); }, panel_.get()));
  applyDirection(panel_.get());
  panel_->adjustSize();
  place();
  panel_->show();
  panel_->raise();
  panel_->activateWindow();
  openedAt_ = services_.clock.uptime();
  trustWatch_ = platform::watchAccessibilityTrust(
      services_.main, [this, alive = std::weak_ptr<bool>(alive_)] {
        if (alive.lock()) trustMayHaveChanged();
      });
  Telemetry::event("показали подсказку Универсального доступа", "permission.ax_guide",
                   std::nullopt, {{"этап", intro ? "пояснение" : "шаги"}});
  if (!intro) openSettings(*model_);
}

void AXGuide::place() {
  const QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return;
  const QRect visible = screen->availableGeometry();
  const QRect frame = panel_->frameGeometry();
  panel_->move(visible.right() + 1 - frame.width() - screenMargin,
               visible.center().y() - frame.height() / 2);
}

void AXGuide::trustMayHaveChanged() {
  if (!model_ || model_->stage.get() == AXGuideModel::Stage::done) return;
  if (!services_.trusted || !services_.trusted(false)) return;
  model_->stage.set(AXGuideModel::Stage::done);
  const auto seconds =
      static_cast<std::int64_t>(std::floor(services_.clock.uptime() - openedAt_));
  Telemetry::event("Универсальный доступ выдан", "permission.ax_granted", std::nullopt,
                   {{"секунд", seconds}});
  services_.main.after(closeDelay, [this, alive = std::weak_ptr<bool>(alive_),
                                    generation = generation_] {
    // A guide shown again meanwhile is not this one's to close.
    if (alive.lock() && generation == generation_) close();
  });
}

void AXGuide::openSettings(AXGuideModel& model) {
  model.stage.set(AXGuideModel::Stage::steps);
  if (panel_) {
    // The panel fits the steps; its origin stays where it was.
    const QPoint origin = panel_->pos();
    panel_->adjustSize();
    panel_->move(origin);
  }
  Telemetry::event("нажал «Открыть настройки» для Универсального доступа", "permission.ax_enable");
  services_.defaults.setBool(axPromptShownKey, true);
  if (services_.trusted) services_.trusted(true);
  services_.pages.openPrivacy("Privacy_Accessibility");
}

void AXGuide::later() {
  Telemetry::event("отложил Универсальный доступ", "permission.ax_later");
  services_.defaults.setBool(axPromptShownKey, true);
  close();
}

void AXGuide::close() {
  trustWatch_.reset();
  if (panel_) {
    panel_->hide();
    // The view may be inside one of its own button's signals.
    panel_.release()->deleteLater();
  }
  // The view keeps the model alive until it goes itself.
  model_.reset();
}

}  // namespace quorbel::views
