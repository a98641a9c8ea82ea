#include "desktop/views/toast_view.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

#include "desktop/views/elided_label.h"
#include "desktop/views/view_text.h"

namespace quorbel::views {

namespace {

class Dot : public QWidget {
 public:
  explicit Dot(QWidget* parent) : QWidget(parent) {
    setFixedSize(ToastView::dotDiameter, ToastView::dotDiameter);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 59, 48));
    p.drawEllipse(rect());
  }
};

}  // namespace

ToastView::ToastView(std::string title, std::string body, std::vector<ToastAction> actions,
                     std::optional<std::string> warn, int width, QWidget* parent)
    : QWidget(parent) {
  setAttribute(Qt::WA_TranslucentBackground);
  // The texts come ready, in the interface language: so does the direction.
  applyDirection(this);
  setFixedWidth(width);
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(padding, padding, padding, padding);
  stack->setSpacing(spacing);

  auto* titleRow = new QHBoxLayout;
  titleRow->setSpacing(rowSpacing);
  titleRow->addWidget(new Dot(this), 0, Qt::AlignVCenter);
  auto* titleLabel = new ElidedLabel(qs(title), this);
  titleLabel->setObjectName("title");
  titleLabel->setFont(styledFont(TextStyle::body, QFont::Medium));
  titleRow->addWidget(titleLabel, 1);
  stack->addLayout(titleRow);

  auto* bodyLabel = wrappedLabel(qs(body), TextStyle::caption, Tone::secondary);
  bodyLabel->setObjectName("body");
  stack->addWidget(bodyLabel);
  if (warn) {
    auto* warnLabel = wrappedLabel(qs(*warn), TextStyle::caption, Tone::secondary);
    warnLabel->setObjectName("warn");
    stack->addWidget(warnLabel);
  }

  for (std::size_t i = 0; i < actions.size(); i += 2) {
    auto* row = new QHBoxLayout;
    row->setSpacing(rowSpacing);
    for (std::size_t j = i; j < std::min(i + 2, actions.size()); ++j) {
      auto* button = new QPushButton(qs(actions[j].label), this);
      QObject::connect(button, &QPushButton::clicked,
                       [action = actions[j].action] { if (action) action(); });
      row->addWidget(button);
    }
    row->addStretch(1);
    stack->addLayout(row);
  }
}

void ToastView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QColor material = palette().color(QPalette::Window);
  material.setAlphaF(0.92f);
  p.setPen(QPen(QColor(0, 0, 0, 28), 1));
  p.setBrush(material);
  p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), cornerRadius, cornerRadius);
}

}  // namespace quorbel::views
