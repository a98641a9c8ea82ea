#include "desktop/diagnostics/screenshots.h"

#include <ostream>
#include <system_error>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QPalette>

#include "desktop/views/ax_guide_view.h"
#include "platform/workspace/bundle_info.h"

namespace quorbel::diagnostics {

namespace fs = std::filesystem;

bool saveWidgetPng(QWidget& widget, const fs::path& out) {
  widget.setAttribute(Qt::WA_DontShowOnScreen);
  widget.adjustSize();
  const QSize size = widget.sizeHint().expandedTo(QSize(1, 1));
  widget.resize(size);
  widget.ensurePolished();
  QImage image(size, QImage::Format_ARGB32_Premultiplied);
  image.fill(widget.palette().color(QPalette::Window));
  {
    QPainter painter(&image);
    widget.render(&painter);
  }
  // Written beside and renamed, so a failed write never leaves half a PNG.
  fs::path temp = out;
  temp += ".part.png";
  if (fs::is_directory(out) || !image.save(QString::fromStdString(temp.string()), "PNG")) {
    std::error_code ec;
    fs::remove(temp, ec);
    return false;
  }
  std::error_code ec;
  fs::rename(temp, out, ec);
  if (ec) fs::remove(temp, ec);
  return !ec;
}

int runAxGuideShot(const DiagnosticContext& ctx, const fs::path& out) {
  auto model = std::make_shared<views::AXGuideModel>(views::AXGuideModel::Stage::steps);
  const std::string name =
      platform::BundleInfo::main().string("CFBundleName").value_or("Quorbel");
  views::AXGuideView view(model, name, QApplication::windowIcon(), [](views::AXGuideModel&) {}, [] {});
  if (!saveWidgetPng(view, out)) {
    std::error_code ec;
    if (!fs::is_directory(out, ec)) fs::remove(out, ec);
    *ctx.err << "axguideshot: не записал " << out.string() << '\n';
  }
  return 0;
}

}  // namespace quorbel::diagnostics
