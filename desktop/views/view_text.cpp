#include "desktop/views/view_text.h"

#include <QApplication>
#include <QPalette>
#include <QWidget>

#include "desktop/services/loc.h"

namespace quorbel::views {

QString qs(const std::string& utf8) { return QString::fromStdString(utf8); }

QString loc(const std::string& key) { return directed(qs(Loc::string(key))); }

QLocale appLocale() { return QLocale(QString::fromStdString(Loc::effective())); }

bool rightToLeft() {
  const auto language = Loc::effective();
  return language == "ar" || language == "fa" || language == "he";
}

void applyDirection(QWidget* widget) {
  widget->setLayoutDirection(rightToLeft() ? Qt::RightToLeft : Qt::LeftToRight);
}

QString directed(const QString& text) {
  const bool rtl = rightToLeft();
  if (text.isEmpty() || text.isRightToLeft() == rtl) return text;
  return (rtl ? QChar(0x200F) : QChar(0x200E)) + text;
}

QFont styledFont(TextStyle style, QFont::Weight weight) {
  QFont f = QApplication::font();
  const double base = f.pointSizeF() > 0 ? f.pointSizeF() : 10.0;
  double scale = 1.0;
  switch (style) {
    case TextStyle::body:
      break;
    case TextStyle::callout:
      scale = 0.93;
      break;
    case TextStyle::caption:
      scale = 0.85;
      break;
    case TextStyle::caption2:
      scale = 0.8;
      break;
    case TextStyle::headline:
      weight = std::max(weight, QFont::DemiBold);
      break;
    case TextStyle::title2:
      scale = 1.55;
      break;
    case TextStyle::largeTitle:
      scale = 2.4;
      break;
  }
  f.setPointSizeF(base * scale);
  f.setWeight(weight);
  return f;
}

void setTone(QLabel* label, Tone tone) {
  QPalette p = label->palette();
  const QColor text = QApplication::palette().color(QPalette::WindowText);
  QColor c = text;
  switch (tone) {
    case Tone::primary:
      break;
    case Tone::secondary:
      c.setAlphaF(0.62f);
      break;
    case Tone::tertiary:
      c.setAlphaF(0.42f);
      break;
    case Tone::red:
      c = QColor(215, 38, 38);
      break;
  }
  p.setColor(QPalette::WindowText, c);
  label->setPalette(p);
}

QLabel* wrappedLabel(const QString& content, TextStyle style, Tone tone, Qt::Alignment align,
                     QWidget* parent) {
  auto* label = new QLabel(directed(content), parent);
  label->setWordWrap(true);
  label->setFont(styledFont(style));
  label->setAlignment(align);
  // Its height follows from its width: a label's own size hint wraps a
  // one-line text onto two lines (it aims at a narrow shape), and held as
  // a minimum that left a blank line under short steps.
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  label->setSizePolicy(policy);
  setTone(label, tone);
  return label;
}

QLabel* hintLabel(const QString& content, QWidget* parent) {
  return wrappedLabel(content, TextStyle::caption, Tone::secondary,
                      Qt::AlignLeading | Qt::AlignVCenter, parent);
}

}  // namespace quorbel::views
