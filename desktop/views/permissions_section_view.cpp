#include "desktop/views/permissions_section_view.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "desktop/services/telemetry.h"
#include "desktop/views/symbol.h"
#include "desktop/views/view_text.h"

namespace quorbel::views {

namespace {
constexpr const char* titleKeys[] = {"settings.mic", "perm.systemAudio", "perm.notifications",
                                     "settings.axTitle"};
}

void PermissionsSectionView::describe(PermState state, int& symbol, QColor& color,
                                      const char*& key) {
  switch (state) {
    case PermState::granted:
      symbol = static_cast<int>(Symbol::checkmarkCircleFill);
      color = QColor(52, 199, 89);
      key = "perm.granted";
      return;
    case PermState::denied:
      symbol = static_cast<int>(Symbol::xmarkCircleFill);
      color = QColor(255, 59, 48);
      key = "perm.denied";
      return;
    case PermState::notAsked:
      symbol = static_cast<int>(Symbol::circleDashed);
      color = QColor(255, 149, 0);
      key = "perm.notAsked";
      return;
    case PermState::unknown:
      break;
  }
  symbol = static_cast<int>(Symbol::questionmarkCircle);
  color = QColor(128, 128, 128);
  key = "perm.unknown";
}

PermissionsSectionView::PermissionsSectionView(Permissions& perms, QWidget* parent)
    : QWidget(parent), perms_(perms) {
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(8);
  for (auto& row : rows_) {
    auto* line = new QHBoxLayout;
    row.symbol = new SymbolView(Symbol::questionmarkCircle, Qt::gray, 16, this);
    row.title = new QLabel(this);
    row.title->setWordWrap(true);
    row.state = new QLabel(this);
    row.state->setFont(styledFont(TextStyle::caption));
    setTone(row.state, Tone::secondary);
    line->addWidget(row.symbol, 0, Qt::AlignVCenter);
    line->addWidget(row.title, 1);
    line->addWidget(row.state, 0, Qt::AlignTrailing | Qt::AlignVCenter);
    stack->addLayout(line);
  }
  audioHint_ = hintLabel({}, this);
  stack->addWidget(audioHint_);
  serviceHint_ = hintLabel({}, this);
  stack->addWidget(serviceHint_);
  busHint_ = hintLabel({}, this);
  stack->addWidget(busHint_);
  auto* checkLine = new QHBoxLayout;
  checkLine->setContentsMargins(0, 4, 0, 0);
  check_ = new QPushButton(this);
  progress_ = new QProgressBar(this);
  progress_->setRange(0, 0);
  progress_->setTextVisible(false);
  progress_->setFixedSize(48, 10);
  checkLine->addWidget(check_);
  checkLine->addWidget(progress_);
  checkLine->addStretch(1);
  stack->addLayout(checkLine);
  checkHint_ = hintLabel({}, this);
  staleHint_ = hintLabel({}, this);
  stack->addWidget(checkHint_);
  stack->addWidget(staleHint_);

  QObject::connect(check_, &QPushButton::clicked, [this] {
    Telemetry::crumb("нажал «Проверить разрешения»", "permission");
    perms_.checkAll();
  });
  for (auto* p : {&perms_.mic, &perms_.systemAudio, &perms_.notifications, &perms_.accessibility}) {
    stateSubs_.push_back({p, p->subscribe([this](PermState) { render(); })});
  }
  checkingSub_ = perms_.checking.subscribe([this](bool) { render(); });
  serviceSub_ = perms_.notificationService.subscribe([this](bool) { render(); });
  audioSub_ = perms_.audioServer.subscribe([this](bool) { render(); });
  busSub_ = perms_.accessibilityBus.subscribe([this](bool) { render(); });
  render();
}

PermissionsSectionView::~PermissionsSectionView() {
  for (auto& [published, id] : stateSubs_) published->unsubscribe(id);
  perms_.checking.unsubscribe(checkingSub_);
  perms_.notificationService.unsubscribe(serviceSub_);
  perms_.audioServer.unsubscribe(audioSub_);
  perms_.accessibilityBus.unsubscribe(busSub_);
}

void PermissionsSectionView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  perms_.refresh();
}

QLabel* PermissionsSectionView::firstMissingRow() const {
  const PermState states[] = {perms_.mic.get(), perms_.systemAudio.get(), perms_.notifications.get(),
                              perms_.accessibility.get()};
  const bool noAudioServer = !perms_.audioServer.get();
  // First what the menu counts as missing (see Permissions::somethingMissing)
  // or what no audio server can give, then anything not granted yet.
  const bool missing[] = {states[0] == PermState::denied || states[0] == PermState::notAsked || noAudioServer,
                          noAudioServer, states[2] == PermState::denied, states[3] == PermState::denied};
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    if (missing[i]) return rows_[i].title;
  }
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    if (states[i] == PermState::denied || states[i] == PermState::notAsked) return rows_[i].title;
  }
  return nullptr;
}

void PermissionsSectionView::render() {
  const PermState states[] = {perms_.mic.get(), perms_.systemAudio.get(),
                              perms_.notifications.get(), perms_.accessibility.get()};
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    int symbol = 0;
    QColor color;
    const char* key = nullptr;
    describe(states[i], symbol, color, key);
    rows_[i].symbol->set(static_cast<Symbol>(symbol), color);
    rows_[i].title->setText(loc(titleKeys[i]));
    rows_[i].state->setText(loc(key));
  }
  // No audio server: the two audio rows say so instead of a grant that
  // would mean nothing, and the hint under them says why.
  const bool noServer = !perms_.audioServer.get();
  if (noServer) {
    for (std::size_t i : {std::size_t{0}, std::size_t{1}}) {
      int symbol = 0;
      QColor color;
      const char* key = nullptr;
      describe(PermState::denied, symbol, color, key);
      rows_[i].symbol->set(static_cast<Symbol>(symbol), color);
      rows_[i].state->setText(loc("perm.noAudioServer"));
    }
  }
  audioHint_->setText(loc("audio.noServerBody"));
  audioHint_->setVisible(noServer);
  // Denied for want of a service: the row names what is missing.
  const bool noService =
      !perms_.notificationService.get() && states[2] == PermState::denied;
  if (noService) rows_[2].state->setText(loc("perm.noNotifier"));
  serviceHint_->setText(loc("perm.noNotifierHint"));
  serviceHint_->setVisible(noService);
  // No accessibility bus yet: the switch cannot help until it comes, so the
  // row says what is missing rather than asking for a grant.
  const bool noBus = !perms_.accessibilityBus.get() && states[3] != PermState::granted;
  if (noBus) {
    int symbol = 0;
    QColor color;
    const char* key = nullptr;
    describe(PermState::denied, symbol, color, key);
    rows_[3].symbol->set(static_cast<Symbol>(symbol), color);
    rows_[3].state->setText(loc("perm.noA11yBus"));
  }
  busHint_->setText(loc("perm.noA11yBusHint"));
  busHint_->setVisible(noBus);
  check_->setText(loc("perm.check"));
  check_->setEnabled(!perms_.checking.get());
  progress_->setVisible(perms_.checking.get());
  checkHint_->setText(loc("perm.checkHint"));
  staleHint_->setText(loc("settings.axStale"));
}

}  // namespace quorbel::views
