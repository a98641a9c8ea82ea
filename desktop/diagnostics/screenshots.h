#pragma once

#include <filesystem>
#include <functional>

#include "desktop/diagnostics/diagnostic_context.h"

class QWidget;

namespace quorbel {
class Permissions;
}

namespace quorbel::diagnostics {

// Reads the permission states afresh (waiting for them as long as they
// take, with `pump` letting the main loop run meanwhile) and draws the
// permissions section 440 wide into a PNG file. Always 0; a file not made
// removes an older one at the path and is told on err.
int runPermShot(const DiagnosticContext& ctx, Permissions& perms,
                const std::function<void(double seconds)>& pump, const std::filesystem::path& out);

// Draws the accessibility guide at its steps stage, at its own size hint,
// into a PNG file. Needs a QApplication. Always 0; a file not made removes
// an older one at the path and is told on err.
int runAxGuideShot(const DiagnosticContext& ctx, const std::filesystem::path& out);

// Renders `widget` at its size hint (within its least and greatest sizes,
// and as tall as its width needs) offscreen, no window shown, as PNG.
bool saveWidgetPng(QWidget& widget, const std::filesystem::path& out);

}  // namespace quorbel::diagnostics
