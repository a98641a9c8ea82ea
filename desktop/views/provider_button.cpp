#include "desktop/views/provider_button.h"

#include <QCoreApplication>
#include <QImageReader>
#include <QPainter>
#include <QStyle>
#include <QPainterPath>
#include <mutex>

#include "desktop/services/loc.h"
#include "desktop/services/telemetry.h"
#include "desktop/views/elided_label.h"
#include "desktop/views/symbol.h"
#include "desktop/views/view_text.h"
#include "platform/workspace/install_layout.h"

namespace quorbel::views {

namespace {

struct LogoState {
  std::mutex mutex;
  std::filesystem::path resources;
  bool application = false;
  bool loaded = false;
  std::optional<QPixmap> apple;
};

LogoState& logoState() {
  static LogoState state;
  return state;
}

qreal opacityFor(bool enabled, bool down) {
  if (!enabled) return 0.5;
  return down ? 0.75 : 1.0;
}

QFont titleBaseFont() {
  QFont f = QCoreApplication::instance() ? styledFont(TextStyle::body) : QFont();
  f.setPixelSize(14);
  f.setWeight(QFont::Medium);
  return f;
}

constexpr qreal minimumTitleScale = 0.8;
constexpr int leadingPadding = 8;
constexpr int logoGap = 6;

}  // namespace

const std::vector<std::string>& LoginProviders::order() {
  static const std::vector<std::string> words = {"google", "apple", "microsoft"};
  return words;
}

std::string LoginProviders::titleKey(const std::string& provider) {
  if (provider == "google" || provider == "apple" || provider == "microsoft") {
    return "login." + provider;
  }
  return provider;
}

void ProviderLogos::configure(std::filesystem::path resources, bool application) {
  auto& s = logoState();
  std::lock_guard lock(s.mutex);
  s.resources = std::move(resources);
  s.application = application;
}

std::filesystem::path ProviderLogos::defaultResources() {
  const auto& layout = platform::InstallLayout::running();
  auto own = layout.dataDir() / "resources";
  // An installed copy has only its own; a build tree may use the one the
  // configure step left.
  std::error_code ec;
  if (layout.installed() || std::filesystem::is_directory(own, ec)) return own;
#ifdef QUORBEL_BUILD_RESOURCES
  return QUORBEL_BUILD_RESOURCES;
#else
  return {};
#endif
}

const std::optional<QPixmap>& ProviderLogos::apple() {
  auto& s = logoState();
  std::lock_guard lock(s.mutex);
  if (s.loaded) return s.apple;
  s.loaded = true;
  const auto folder = s.resources.empty() ? defaultResources() : s.resources;
  const auto file = folder / appleFile;
  std::error_code ec;
  if (std::filesystem::is_regular_file(file, ec)) {
    QPixmap pixmap;
    // An unreadable file is no logo, and nothing to report.
    if (pixmap.load(QString::fromStdString(file.string()))) s.apple = pixmap;
  } else if (s.application) {
    Telemetry::warn("в бандле нет логотипа Apple", "auth.apple_logo_missing");
  }
  return s.apple;
}

void ProviderLogos::resetForTesting() {
  auto& s = logoState();
  std::lock_guard lock(s.mutex);
  s.loaded = false;
  s.apple.reset();
}

ProviderButton::ProviderButton(std::string provider, std::function<void()> action,
                               QWidget* parent)
    : QAbstractButton(parent), provider_(std::move(provider)) {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setFixedHeight(LoginMetrics::height);
  setCursor(Qt::PointingHandCursor);
  retranslate();
  QObject::connect(this, &QAbstractButton::clicked, [action = std::move(action)] {
    if (action) action();
  });
}

void ProviderButton::retranslate() {
  setText(loc(LoginProviders::titleKey(provider_)));
  setAccessibleName(text());
  update();
}

qreal ProviderButton::drawOpacity() const { return opacityFor(isEnabled(), isDown()); }

QSize ProviderButton::sizeHint() const {
  const int title = QFontMetrics(titleBaseFont()).horizontalAdvance(text());
  return {leadingPadding + LoginMetrics::logoWidth + logoGap + title + leadingPadding,
          LoginMetrics::height};
}

QSize ProviderButton::minimumSizeHint() const {
  return {leadingPadding + LoginMetrics::logoWidth + logoGap, LoginMetrics::height};
}

QRect ProviderButton::logoRect() const {
  const QRect logical(leadingPadding, 0, LoginMetrics::logoWidth, height());
  return QStyle::visualRect(layoutDirection(), rect(), logical);
}

QRect ProviderButton::titleRect() const {
  const int x = leadingPadding + LoginMetrics::logoWidth + logoGap;
  const QRect logical(x, 0, std::max(0, width() - x - leadingPadding), height());
  return QStyle::visualRect(layoutDirection(), rect(), logical);
}

QFont ProviderButton::titleFont() const {
  return fitText(titleBaseFont(), text(), titleRect().width(), minimumTitleScale).font;
}

QString ProviderButton::shownTitle() const {
  return fitText(titleBaseFont(), text(), titleRect().width(), minimumTitleScale).shown;
}

void ProviderButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setOpacity(drawOpacity());
  const QRectF frame = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  QPainterPath shape;
  shape.addRoundedRect(frame, LoginMetrics::cornerRadius, LoginMetrics::cornerRadius);
  p.fillPath(shape, Qt::white);
  p.setPen(QPen(QColor(0, 0, 0, 64), 1));
  p.drawPath(shape);

  const QRect slot = logoRect();
  if (provider_ == "apple") {
    if (const auto& logo = ProviderLogos::apple()) {
      QSize fitted = logo->size().scaled(slot.size(), Qt::KeepAspectRatio);
      fitted = fitted.boundedTo(QSize(18, 18).scaled(slot.size(), Qt::KeepAspectRatio));
      const QRect target(QPoint(slot.center().x() - fitted.width() / 2,
                                slot.center().y() - fitted.height() / 2),
                         fitted);
      p.drawPixmap(target, *logo);
    }
  } else {
    const auto symbol = provider_ == "google" ? Symbol::gCircleFill : Symbol::squareGrid2x2Fill;
    const int size = 15;
    p.drawPixmap(QPoint(slot.center().x() - size / 2, slot.center().y() - size / 2),
                 symbolPixmap(symbol, Qt::black, size, devicePixelRatioF()));
  }

  const auto fitted = fitText(titleBaseFont(), text(), titleRect().width(), minimumTitleScale);
  p.setFont(fitted.font);
  p.setPen(Qt::black);
  p.drawText(titleRect(),
             static_cast<int>(QStyle::visualAlignment(layoutDirection(),
                                                      Qt::AlignLeft | Qt::AlignVCenter)) |
                 Qt::TextSingleLine,
             fitted.shown);
}

EmailSignInButton::EmailSignInButton(QWidget* parent) : QPushButton(parent) {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setFixedHeight(LoginMetrics::height);
  setCursor(Qt::PointingHandCursor);
}

qreal EmailSignInButton::drawOpacity() const { return opacityFor(isEnabled(), isDown()); }

QSize EmailSignInButton::sizeHint() const {
  return {QFontMetrics(titleBaseFont()).horizontalAdvance(text()) + 2 * leadingPadding,
          LoginMetrics::height};
}

QSize EmailSignInButton::minimumSizeHint() const {
  return {2 * leadingPadding, LoginMetrics::height};
}

void EmailSignInButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setOpacity(drawOpacity());
  QPainterPath shape;
  shape.addRoundedRect(QRectF(rect()), LoginMetrics::cornerRadius, LoginMetrics::cornerRadius);
  p.fillPath(shape, palette().color(QPalette::Active, QPalette::Highlight));
  const auto fitted = fitText(titleBaseFont(), text(), width() - 2 * leadingPadding, 1.0);
  p.setFont(fitted.font);
  p.setPen(Qt::white);
  p.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, fitted.shown);
}

}  // namespace quorbel::views
