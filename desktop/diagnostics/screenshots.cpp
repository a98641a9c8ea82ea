#include "desktop/diagnostics/screenshots.h"

#include <ostream>
#include <system_error>

#include <QApplication>
#include <QLayout>
#include <QImage>
#include <QPainter>
#include <QPalette>

#include <QVBoxLayout>

#include "desktop/views/app_icon.h"
#include "desktop/views/ax_guide_view.h"
#include "desktop/views/permissions.h"
#include "desktop/views/permissions_section_view.h"
#include "desktop/views/view_text.h"
#include "platform/workspace/bundle_info.h"

namespace quorbel::diagnostics {

namespace fs = std::filesystem;

bool saveWidgetPng(QWidget& widget, const fs::path& out) {
  // Polished and shown offscreen first, the tree is laid out as a window
  // would be: styles and fonts are settled before any height is asked, and
  // every wrapped label gets the height its final width needs. Measured on
  // a widget never shown, the picture came out shorter than the view.
  widget.setAttribute(Qt::WA_DontShowOnScreen);
  widget.ensurePolished();
  widget.adjustSize();
  widget.show();
  QCoreApplication::sendPostedEvents();
  QSize size = widget.sizeHint().expandedTo(widget.minimumSize()).boundedTo(widget.maximumSize());
  if (const int tall = widget.heightForWidth(size.width()); tall > 0) size.setHeight(tall);
  size = size.expandedTo(widget.size()).expandedTo(QSize(1, 1));
  widget.resize(size);
  if (auto* layout = widget.layout()) layout->activate();
  QCoreApplication::sendPostedEvents();
  QImage image(size, QImage::Format_ARGB32_Premultiplied);
  image.fill(widget.palette().color(QPalette::Window));
  {
    QPainter painter(&image);
    widget.render(&painter);
  }
  widget.hide();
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

namespace {

// A shot not made leaves no older picture at its path to pass for it.
void shoot(const DiagnosticContext& ctx, QWidget& widget, const fs::path& out, const char* word) {
  if (saveWidgetPng(widget, out)) return;
  std::error_code ec;
  if (!fs::is_directory(out, ec)) fs::remove(out, ec);
  *ctx.err << word << ": не записал " << out.string() << '\n';
}

}  // namespace

int runPermShot(const DiagnosticContext& ctx, Permissions& perms,
                const std::function<void(double)>& pump, const fs::path& out) {
  bool refreshed = false;
  perms.refresh([&refreshed] { refreshed = true; });
  while (!refreshed) pump(0.05);
  QWidget page;
  page.setAutoFillBackground(true);
  auto* column = new QVBoxLayout(&page);
  column->setContentsMargins(20, 20, 20, 20);
  column->addWidget(new views::PermissionsSectionView(perms, &page));
  page.setFixedWidth(440);
  views::applyDirection(&page);
  shoot(ctx, page, out, "permshot");
  return 0;
}

int runAxGuideShot(const DiagnosticContext& ctx, const fs::path& out) {
  auto model = std::make_shared<views::AXGuideModel>(views::AXGuideModel::Stage::steps);
  const std::string name =
      platform::BundleInfo::main().string("CFBundleName").value_or("Quorbel");
  views::AXGuideView view(model, name, views::AppIcon::icon(), [](views::AXGuideModel&) {}, [] {});
  shoot(ctx, view, out, "axguideshot");
  return 0;
}

}  // namespace quorbel::diagnostics
