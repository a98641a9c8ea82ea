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
FittedText fitText(const QFont& font, const QString& text, int width, qreal minimumScale);

// One line of text that is cut at its end with "…" when the space is too
// narrow. With a minimum scale below 1 it first shrinks its font down to that
// fraction of its size before it cuts.
class ElidedLabel : public QLabel {
 public:
  explicit ElidedLabel(const QString& text = {}, QWidget* parent = nullptr);

  void setMinimumScale(qreal scale) { minimumScale_ = scale; }
  // The font the text is drawn with at the current width, and whether it is
  // cut there.
  QFont fittedFont() const;
  bool isElided() const;

  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  qreal minimumScale_ = 1.0;
};

}  // namespace quorbel::views
