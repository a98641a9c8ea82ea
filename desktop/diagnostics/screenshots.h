#pragma once

#include <filesystem>

#include "desktop/diagnostics/diagnostic_context.h"

class QWidget;

namespace quorbel::diagnostics {

// Draws the accessibility guide at its steps stage, at its own size hint,
// into a PNG file. Needs a QApplication. Always 0; a file not made removes
// an older one at the path and is told on err.
int runAxGuideShot(const DiagnosticContext& ctx, const std::filesystem::path& out);

// Renders `widget` at its size hint (offscreen, no window shown) as PNG.
bool saveWidgetPng(QWidget& widget, const std::filesystem::path& out);

}  // namespace quorbel::diagnostics
