#include "desktop/views/apple_pending_view.h"

#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "desktop/services/loc.h"
#include "desktop/views/view_text.h"

namespace quorbel::views {

ApplePendingView::ApplePendingView(std::function<void()> onCreate,
                                   std::function<void()> onHaveAccount, QWidget* parent)
    : QWidget(parent), onCreate_(std::move(onCreate)), onHaveAccount_(std::move(onHaveAccount)) {
  setFixedWidth(viewWidth);
  setFocusPolicy(Qt::StrongFocus);
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(padding, padding, padding, padding);
  stack->setSpacing(spacing);
  const auto centred = Qt::AlignHCenter | Qt::AlignVCenter;
  title_ = wrappedLabel({}, TextStyle::title2, Tone::primary, centred, this);
  title_->setFont(styledFont(TextStyle::title2, QFont::Bold));
  body_ = wrappedLabel({}, TextStyle::body, Tone::secondary, centred, this);
  relay_ = wrappedLabel({}, TextStyle::callout, Tone::primary, centred, this);
  relay_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  relay_->setObjectName("relay");
  error_ = wrappedLabel({}, TextStyle::caption, Tone::red, centred, this);
  error_->setObjectName("error");
  stack->addWidget(title_);
  stack->addWidget(body_);
  stack->addWidget(relay_);
  stack->addWidget(error_);

  buttons_ = new QWidget(this);
  auto* column = new QVBoxLayout(buttons_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(buttonSpacing);
  create_ = new QPushButton(buttons_);
  create_->setDefault(true);
  create_->setMinimumHeight(32);
  haveAccount_ = new QPushButton(buttons_);
  haveAccount_->setMinimumHeight(32);
  column->addWidget(create_);
  column->addWidget(haveAccount_);
  stack->addWidget(buttons_);
  QObject::connect(create_, &QPushButton::clicked, [this] { if (onCreate_) onCreate_(); });
  QObject::connect(haveAccount_, &QPushButton::clicked,
                   [this] { if (onHaveAccount_) onHaveAccount_(); });
  render(ApplePending{}, {}, false, {});
}

void ApplePendingView::render(const ApplePending& pending, const std::string& email, bool busy,
                            const std::string& error) {
  applyDirection(this);
  title_->setText(loc("apple.newTitle"));
  body_->setText(loc("apple.newBody"));
  const bool relay = pending.privateEmail && !email.empty();
  relay_->setText(relay ? qs(Loc::format(Loc::string("apple.newRelay"), {email})) : QString());
  relay_->setVisible(relay);
  error_->setText(qs(error));
  error_->setVisible(!error.empty());
  create_->setText(loc("apple.create"));
  haveAccount_->setText(loc("apple.haveAccount"));
  buttons_->setEnabled(!busy);
}

void ApplePendingView::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    if (create_->isEnabledTo(this) && buttons_->isEnabled()) create_->click();
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

}  // namespace quorbel::views
