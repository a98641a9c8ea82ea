#include "desktop/shell/program_window.h"

#include <QAction>
#include <QCheckBox>
#include <QFrame>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "desktop/services/loc.h"
#include "desktop/shell/tray_windows.h"
#include "desktop/views/app_icon.h"

namespace quorbel {
namespace {

constexpr int kIconSize = 16;

QFrame* line() {
  auto* frame = new QFrame;
  frame->setFrameShape(QFrame::HLine);
  frame->setFrameShadow(QFrame::Sunken);
  return frame;
}

// One menu item as a row: a line of text where the menu shows one, a check
// box where it checks, a button with its list where it opens a submenu, and
// a button that triggers the item otherwise.
QWidget* rowFor(QAction* item) {
  if (item->isSeparator()) return line();
  if (item->menu() != nullptr) {
    auto* button = new QToolButton;
    button->setText(item->text());
    button->setIcon(item->icon());
    button->setIconSize(QSize(kIconSize, kIconSize));
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    button->setPopupMode(QToolButton::InstantPopup);
    button->setMenu(item->menu());
    return button;
  }
  if (item->isCheckable()) {
    auto* box = new QCheckBox(item->text());
    box->setChecked(item->isChecked());
    box->setEnabled(item->isEnabled());
    QObject::connect(box, &QCheckBox::clicked, item, [item] { item->trigger(); });
    return box;
  }
  if (!item->isEnabled()) {
    auto* text = new QLabel(item->text());
    text->setWordWrap(true);
    text->setFont(item->font());
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return text;
  }
  auto* button = new QPushButton(item->icon(), item->text());
  button->setIconSize(QSize(kIconSize, kIconSize));
  button->setFlat(true);
  button->setStyleSheet(QStringLiteral("text-align: left; padding: 4px 6px;"));
  if (!item->shortcut().isEmpty()) button->setToolTip(item->shortcut().toString(QKeySequence::NativeText));
  QObject::connect(button, &QPushButton::clicked, item, [item] { item->trigger(); });
  return button;
}

}  // namespace

ProgramWindow::ProgramWindow(MenuSources sources, MenuActions actions, std::function<std::string()> state)
    : QWidget(nullptr, Qt::Window),
      sources_(std::move(sources)),
      actions_(std::move(actions)),
      state_(std::move(state)),
      menu_(std::make_unique<QMenu>()) {
  setWindowTitle(QStringLiteral("Quorbel"));
  setWindowIcon(views::AppIcon::icon());
  layout_ = new QVBoxLayout(this);
  layout_->setSizeConstraint(QLayout::SetMinimumSize);

  auto* title = new QLabel(QStringLiteral("<b>Quorbel</b>"));
  auto* icon = new QLabel;
  icon->setPixmap(views::AppIcon::icon().pixmap(32, 32));
  auto* head = new QHBoxLayout;
  head->addWidget(icon);
  head->addWidget(title, 1);
  layout_->addLayout(head);

  auto* note = new QLabel(QStringLiteral("<b>%1</b><br>%2")
                              .arg(QString::fromStdString(Loc::string("noTray.title")).toHtmlEscaped(),
                                   QString::fromStdString(Loc::string("noTray.body")).toHtmlEscaped()));
  note->setWordWrap(true);
  note->setFrameShape(QFrame::StyledPanel);
  note->setMargin(8);
  note->setTextInteractionFlags(Qt::TextSelectableByMouse);
  note->setVisible(false);
  note_ = note;
  layout_->addWidget(note_);
  setMinimumWidth(360);
  refresh();
}

ProgramWindow::~ProgramWindow() = default;

void ProgramWindow::refresh() {
  // The rows may be what is being clicked right now: the old ones go after
  // the click is handled, as the menu's own items do.
  populate(*menu_, sources_, actions_);
  if (body_ != nullptr) {
    body_->hide();
    body_->deleteLater();
  }
  body_ = new QWidget;
  auto* rows = new QVBoxLayout(body_);
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setSpacing(2);
  const auto items = menu_->actions();
  // The state line, unless the first row says the same ("Sign in…").
  if (state_) {
    if (const std::string state = state_();
        !state.empty() && (items.isEmpty() || items.front()->text().toStdString() != state)) {
      auto* text = new QLabel(QString::fromStdString(state));
      text->setWordWrap(true);
      rows->addWidget(text);
      rows->addWidget(line());
    }
  }
  for (QAction* item : items) rows->addWidget(rowFor(item));
  layout_->addWidget(body_);
  // A widget added to a shown window is shown only on a later turn of the
  // loop: sized before that, the window would squeeze the new rows.
  body_->show();
  layout_->activate();
  adjustSize();
}

void ProgramWindow::present(bool withNote) {
  if (withNote) note_->setVisible(true);
  refresh();
  if (!isVisible()) centerOnScreen(*this);
  // A minimised window stays minimised through a plain show, and a window
  // manager may refuse to raise it at an application's word: it is shown
  // afresh instead.
  if (isMinimized()) {
    hide();
    setWindowState(windowState() & ~Qt::WindowMinimized);
  }
  show();
  raise();
  activateWindow();
}

void ProgramWindow::dropNote() {
  note_->setVisible(false);
  adjustSize();
}

bool ProgramWindow::noteShown() const { return note_->isVisible(); }

}  // namespace quorbel
