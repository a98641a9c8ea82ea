#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QImage>

#include "desktop/shell/wave_frames.h"

namespace quorbel {

// Self-checks over the tray icon's 44 animation frames: they measure the
// drawn bitmaps pixel by pixel and say in words what is wrong. Each check
// asks a fresh WaveFrames (never the icon's), so it changes nothing outside.
namespace WaveFrameChecks {

inline constexpr double leastDotGain = 0.15;

// Where the checks take their frames from; the real frames unless a test
// hands over damaged ones.
using Source = std::function<WaveImagePtr(WaveFrames& cache, int frame, WaveFrames::Style style)>;
Source realFrames();

std::vector<std::string> failures(const Source& source = realFrames());
double weakestDotGain(const Source& source = realFrames());

std::optional<std::string> dotVisible(const Source& source = realFrames());
std::optional<std::string> seamSmooth(const Source& source = realFrames());
std::optional<std::string> scalesAgree(const Source& source = realFrames());
std::optional<std::string> shapeUnchanged(const Source& source = realFrames());
std::optional<std::string> structure(const Source& source = realFrames());
std::optional<std::string> cache();

// The verdicts behind the checks, at their edges: a gain must be above the
// least; a seam may be 1.5 medians; the scales may differ by a tenth of the
// larger ink; a shape may drift 3 % from its reference.
bool dotShows(double gain);
bool seamJerks(double seam, double median);
bool scalesDisagree(double small, double large);
bool shapeDrifted(double ink, double reference);

// The measures, for the diagnostics modes and tests.
std::vector<QImage> reps(const WaveImage& image);
std::vector<double> alphaPlane(const QImage& bitmap);
double ink(const std::vector<double>& plane);
// The bitmap drawn over a 140 × 48 canvas; null when none can be made.
QImage onCanvas(const QImage& rep);
double cornerInk(const QImage& rep);

// Where canvases come from (a null image: none could be made); empty puts
// the plain QImage back.
using CanvasMaker = std::function<QImage(int width, int height)>;
void setCanvasMaker(CanvasMaker maker);

}  // namespace WaveFrameChecks

}  // namespace quorbel
