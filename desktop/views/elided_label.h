#pragma once

#include <QLabel>

namespace quorbel::views {

// The font and text that show `text` on one line in `width`: the font shrunk
// towards `minimumScale` of its size first, then the text cut with "…".
struct FittedText {
  QFont font;
  QString shown;
  bool elided = false;
};
FittedText fitText(const QFont& font, const QString& text, int width, qreal minimumScale,
                   Qt::TextElideMode mode = Qt::ElideRight);

// One line of text that is cut with "…" (at its end unless told otherwise)
// when the space is too narrow. With a minimum scale below 1 it first
// shrinks its font down to that fraction of its size before it cuts.
class ElidedLabel : public QLabel {
 public:
  explicit ElidedLabel(const QString& text = {}, QWidget* parent = nullptr);

  void setMinimumScale(qreal scale) { minimumScale_ = scale; }
  // Where the cut goes: the middle keeps both ends of an identifier, the
  // start keeps the registered part of a host.
  void setElideMode(Qt::TextElideMode mode) { elideMode_ = mode; }
  // The font the text is drawn with at the current width, and whether it is
  // cut there.
  QFont fittedFont() const;
  bool isElided() const;
  // The text as drawn at the current width.
  QString shownText() const;

  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  qreal minimumScale_ = 1.0;
  Qt::TextElideMode elideMode_ = Qt::ElideRight;
};

}  // namespace quorbel::views
