#include "desktop/views/ax_guide_view.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "desktop/views/symbol.h"
#include "desktop/views/view_text.h"

namespace quorbel::views {

namespace {

// A switch drawn in its on position; it takes no clicks, it only shows what
// to look for.
class SwitchPicture : public QWidget {
 public:
  explicit SwitchPicture(QWidget* parent) : QWidget(parent) {
    setFixedSize(32, 18);
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(palette().color(QPalette::Active, QPalette::Highlight));
    p.drawRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
    p.setBrush(Qt::white);
    // The knob sits at the trailing end: "on" in the reading direction.
    const qreal d = height() - 4;
    const qreal x = layoutDirection() == Qt::RightToLeft ? 2 : width() - d - 2;
    p.drawEllipse(QRectF(x, 2, d, d));
  }
};

class EntryFrame : public QWidget {
 public:
  explicit EntryFrame(QWidget* parent) : QWidget(parent) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
    p.fillPath(shape, palette().color(QPalette::Base));
    QColor border = palette().color(QPalette::WindowText);
    border.setAlphaF(0.62f * 0.25f);
    p.setPen(QPen(border, 1));
    p.drawPath(shape);
  }
};

QString numbered(int n, const QString& line) { return QString::number(n) + ". " + line; }

// GNOME's switch as the command that turns it on: left to right in every
// language, at the reading side of the column, selectable to be copied, on
// lines of its own that the label never breaks.
QLabel* commandLine(QWidget* parent) {
  auto* label = new QLabel(QString::fromLatin1(AXGuideView::gnomeSwitchCommandLines), parent);
  label->setObjectName("command");
  QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  mono.setPointSizeF(styledFont(TextStyle::caption).pointSizeF());
  label->setFont(mono);
  label->setWordWrap(false);
  label->setLayoutDirection(Qt::LeftToRight);
  label->setAlignment((rightToLeft() ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignAbsolute |
                      Qt::AlignVCenter);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  setTone(label, Tone::secondary);
  return label;
}

}  // namespace

AXGuideView::AXGuideView(std::shared_ptr<AXGuideModel> model, std::string name, QIcon icon,
                         std::function<void(AXGuideModel&)> onOpen, std::function<void()> onLater,
                         QWidget* parent)
    : QWidget(parent),
      model_(std::move(model)),
      name_(std::move(name)),
      icon_(std::move(icon)),
      onOpen_(std::move(onOpen)),
      onLater_(std::move(onLater)) {
  setFixedWidth(viewWidth);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(padding, padding, padding, padding);
  outer->setSpacing(14);
  subscription_ = model_->stage.subscribe([this](AXGuideModel::Stage) { rebuild(); });
  rebuild();
}

AXGuideView::~AXGuideView() { model_->stage.unsubscribe(subscription_); }

void AXGuideView::rebuild() {
  applyDirection(this);
  if (pulse_) {
    pulse_->stop();
    pulse_->deleteLater();
    pulse_ = nullptr;
  }
  if (content_) {
    content_->hide();
    content_->deleteLater();
  }
  content_ = new QWidget(this);
  layout()->addWidget(content_);
  switch (model_->stage.get()) {
    case AXGuideModel::Stage::intro: {
      auto* stack = new QVBoxLayout(content_);
      stack->setContentsMargins(0, 0, 0, 0);
      stack->setSpacing(12);
      auto* title = new QLabel(loc("settings.axTitle"), content_);
      title->setFont(styledFont(TextStyle::headline));
      title->setWordWrap(true);
      stack->addWidget(title);
      stack->addWidget(wrappedLabel(loc("settings.axHint"), TextStyle::callout, Tone::secondary));
      auto* row = new QHBoxLayout;
      auto* later = new QPushButton(loc("ax.later"), content_);
      later->setObjectName("later");
      auto* open = new QPushButton(loc("ax.open"), content_);
      open->setObjectName("open");
      open->setDefault(true);
      // Where the keyboard starts once the panel is active.
      open->setFocus();
      QObject::connect(later, &QPushButton::clicked, [this] { if (onLater_) onLater_(); });
      QObject::connect(open, &QPushButton::clicked, [this] { if (onOpen_) onOpen_(*model_); });
      row->addWidget(later);
      row->addStretch(1);
      row->addWidget(open);
      stack->addLayout(row);
      break;
    }
    case AXGuideModel::Stage::steps: {
      auto* stack = new QVBoxLayout(content_);
      stack->setContentsMargins(0, 0, 0, 0);
      stack->setSpacing(12);
      auto* title = new QLabel(loc("ax.guideTitle"), content_);
      title->setFont(styledFont(TextStyle::headline));
      title->setWordWrap(true);
      stack->addWidget(title);
      // The desktop has one session-wide switch rather than a list of
      // applications: the steps lead to it, and the picture shows it.
      stack->addWidget(wrappedLabel(numbered(1, loc("ax.guideFind")), TextStyle::body,
                                    Tone::primary));
      stack->addWidget(wrappedLabel(numbered(2, loc("ax.guideToggle")), TextStyle::body,
                                    Tone::primary));
      stack->addWidget(entryPicture());
      // Browsers read the switch only when they start.
      stack->addWidget(hintLabel(loc("ax.guideMissing")));
      stack->addWidget(hintLabel(loc("ax.guideBrowser")));
      stack->addWidget(commandLine(content_));
      break;
    }
    case AXGuideModel::Stage::done: {
      auto* row = new QHBoxLayout(content_);
      row->setContentsMargins(0, 0, 0, 0);
      row->setSpacing(10);
      row->addWidget(new SymbolView(Symbol::checkmarkCircleFill, QColor(52, 199, 89), 24, content_),
                     0, Qt::AlignVCenter);
      row->addWidget(wrappedLabel(loc("ax.guideDone"), TextStyle::body, Tone::primary), 1);
      break;
    }
  }
  content_->show();
  updateGeometry();
}

QSize AXGuideView::sizeHint() const {
  const int tall = heightForWidth(viewWidth);
  return {viewWidth, tall > 0 ? tall : QWidget::sizeHint().height()};
}

void AXGuideView::keyPressEvent(QKeyEvent* event) {
  const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
  if (enter && model_->stage.get() == AXGuideModel::Stage::intro) {
    if (onOpen_) onOpen_(*model_);
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

QWidget* AXGuideView::entryPicture() {
  auto* frame = new EntryFrame(content_);
  frame->setObjectName("entry");
  auto* row = new QHBoxLayout(frame);
  row->setContentsMargins(12, 12, 12, 12);
  row->setSpacing(10);
  auto* icon = new QLabel(frame);
  icon->setFixedSize(28, 28);
  if (!icon_.isNull()) icon->setPixmap(icon_.pixmap(28, 28));
  icon->setAccessibleName(qs(name_));
  row->addWidget(icon);
  auto* label = new QLabel(loc("ax.guideSwitch"), frame);
  label->setObjectName("entryName");
  label->setFont(styledFont(TextStyle::body, QFont::Medium));
  row->addWidget(label);
  row->addStretch(1);
  // The arrow swings 8 points back and forth along the row, without end.
  auto* arrowBox = new QWidget(frame);
  arrowBox->setFixedSize(30, 22);
  auto* arrow = new SymbolView(Symbol::arrowRight, QColor::fromRgbF(0.98f, 0.57f, 0.24f), 22,
                               arrowBox);
  arrow->move(0, 0);
  row->addWidget(arrowBox);
  row->addWidget(new SwitchPicture(frame));
  pulse_ = new QVariantAnimation(this);
  pulse_->setStartValue(0);
  pulse_->setEndValue(8);
  pulse_->setDuration(600);
  pulse_->setEasingCurve(QEasingCurve::InOutSine);
  pulse_->setLoopCount(-1);
  QObject::connect(pulse_, &QVariantAnimation::valueChanged, [arrow](const QVariant& v) {
    arrow->move(v.toInt(), 0);
  });
  QObject::connect(pulse_, &QVariantAnimation::currentLoopChanged, [this](int) {
    pulse_->setDirection(pulse_->direction() == QAbstractAnimation::Forward
                             ? QAbstractAnimation::Backward
                             : QAbstractAnimation::Forward);
  });
  pulse_->start();
  return frame;
}

}  // namespace quorbel::views
