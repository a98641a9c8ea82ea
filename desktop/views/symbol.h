#pragma once

#include <QColor>
#include <QPixmap>
#include <QWidget>

namespace quorbel::views {

// The small pictograms the views draw in place of the system's symbols.
enum class Symbol {
  checkmarkCircleFill,
  xmarkCircleFill,
  circleDashed,
  questionmarkCircle,
  gCircleFill,
  squareGrid2x2Fill,
  arrowRight,
};

// Draws `symbol` in `color` into a square pixmap of `size` device-independent
// pixels, at the screen's scale.
QPixmap symbolPixmap(Symbol symbol, const QColor& color, int size, qreal scale = 1.0);

// A fixed-size widget showing one symbol.
class SymbolView : public QWidget {
 public:
  SymbolView(Symbol symbol, const QColor& color, int size, QWidget* parent = nullptr);
  void set(Symbol symbol, const QColor& color);
  Symbol symbol() const { return symbol_; }
  QColor color() const { return color_; }
  QSize sizeHint() const override { return {size_, size_}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  Symbol symbol_;
  QColor color_;
  int size_;
};

}  // namespace quorbel::views
