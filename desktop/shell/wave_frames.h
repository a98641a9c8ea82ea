#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <QIcon>
#include <QImage>
#include <QSizeF>

namespace quorbel {

// One picture of the tray icon: 35 × 12 points with a bitmap per pixel
// density. Template pictures are black with alpha; whoever shows them tints
// them (the status item uses the panel's text colour).
class WaveImage {
 public:
  WaveImage(QSizeF size, std::vector<QImage> reps, bool isTemplate)
      : size_(size), reps_(std::move(reps)), template_(isTemplate) {}

  QSizeF size() const { return size_; }
  const std::vector<QImage>& reps() const { return reps_; }
  bool isTemplate() const { return template_; }
  // Built on first use and kept, so that handing the same frame over again
  // costs no conversion. Needs a running QGuiApplication.
  const QIcon& icon() const;

 private:
  QSizeF size_;
  std::vector<QImage> reps_;
  bool template_;
  mutable std::optional<QIcon> icon_;
};

using WaveImagePtr = std::shared_ptr<const WaveImage>;

// Draws and caches the 44 animation frames of one style at a time.
class WaveFrames {
 public:
  struct Style {
    bool signedOut = false;  // dashed, faded wave
    bool dot = false;        // attention dot
    bool operator==(const Style&) const = default;
  };

  static constexpr int framesPerLoop = 44;
  static constexpr std::array<int, 2> scales{1, 2};
  static constexpr double pointWidth = 35.0;
  static constexpr double pointHeight = 12.0;

  // A cached or freshly drawn frame; the same object for the same key while
  // the style stays.
  WaveImagePtr image(int frame, Style style);
  static WaveImagePtr render(int frame, Style style);

  std::size_t cachedCount() const { return frames_.size(); }
  std::optional<Style> cachedStyle() const { return cachedStyle_; }
  void clear();

  // Seams for the failure path: the bitmap maker (a null image = could not
  // be made) and the one-per-run report of a missing scale.
  using BitmapMaker = std::function<QImage(int width, int height)>;
  using FailureReport = std::function<void(int frame, int scale)>;
  static void setBitmapMaker(BitmapMaker maker);
  static void setFailureReport(FailureReport report);
  static void resetFailureReported();

 private:
  std::map<int, WaveImagePtr> frames_;
  std::optional<Style> cachedStyle_;
};

}  // namespace quorbel
