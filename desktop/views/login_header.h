#pragma once

#include <QWidget>

namespace quorbel::views {

// The wave mark of the login header, stroked with the product's gradient in
// a 190 × 64 frame; the line keeps its width whatever the frame.
class WaveMarkView : public QWidget {
 public:
  explicit WaveMarkView(QWidget* parent = nullptr);
  static constexpr int markWidth = 190;
  static constexpr int markHeight = 64;
  static constexpr qreal lineWidth = 4.8;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace quorbel::views
