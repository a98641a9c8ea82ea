#include "desktop/views/choice_list_view.h"

#include <algorithm>

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "desktop/detection/notification_questions.h"
#include "desktop/services/loc.h"
#include "desktop/views/elided_label.h"
#include "desktop/views/symbol.h"
#include "desktop/views/view_text.h"
#include "quorbel/qor.h"

namespace quorbel::views {

namespace {

// Code-point order after canonical composition: upper-case ASCII before
// lower-case, a dot before any letter or digit.
std::string canonical(const std::string& key) {
  UErrorCode status = U_ZERO_ERROR;
  const auto* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status) || !nfc) return key;
  const auto normalised = nfc->normalize(icu::UnicodeString::fromUTF8(key), status);
  if (U_FAILURE(status)) return key;
  std::string out;
  normalised.toUTF8String(out);
  return out;
}

std::vector<std::string> sortedKeys(const AppChoiceStore::Choices& choices, AppChoice wanted) {
  std::vector<std::pair<std::string, std::string>> keyed;
  for (const auto& [key, choice] : choices) {
    if (choice == wanted) keyed.emplace_back(canonical(key), key);
  }
  std::sort(keyed.begin(), keyed.end());
  std::vector<std::string> out;
  for (auto& [sortKey, key] : keyed) out.push_back(std::move(key));
  return out;
}

// One line of a row: cut where a long key loses least, never wider than the
// list, and whole in its tool tip.
ElidedLabel* keyLine(const std::string& text, Qt::TextElideMode mode, bool caption,
                     QWidget* parent) {
  auto* label = new ElidedLabel(qs(text), parent);
  label->setElideMode(mode);
  label->setToolTip(qs(text));
  if (caption) {
    label->setFont(styledFont(TextStyle::caption));
    setTone(label, Tone::secondary);
  }
  return label;
}

}  // namespace

ChoiceListView::ChoiceListView(Services services, QWidget* parent)
    : QWidget(parent), services_(std::move(services)) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  scroll_ = new QScrollArea(this);
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  content_ = new QWidget(scroll_);
  rows_ = new QVBoxLayout(content_);
  rows_->setContentsMargins(0, 0, 8, 0);
  rows_->setSpacing(0);
  rows_->addStretch(1);
  scroll_->setWidget(content_);
  outer->addWidget(scroll_);
  choicesSub_ = services_.store.choices.subscribe([this](const auto&) { rebuild(); });
  sitesSub_ = services_.store.siteChoices.subscribe([this](const auto&) { rebuild(); });
  rebuild();
}

ChoiceListView::~ChoiceListView() {
  services_.store.choices.unsubscribe(choicesSub_);
  services_.store.siteChoices.unsubscribe(sitesSub_);
}

std::optional<std::string> ChoiceListView::coreCatalogue() {
  char* text = qor_catalog_not_call();
  if (!text) return std::nullopt;
  std::string out(text);
  qor_string_free(text);
  return out;
}

std::vector<ChoiceListView::Row> ChoiceListView::decisionRows(
    const AppChoiceStore::Choices& choices) {
  std::vector<Row> out;
  const auto never = Loc::string("settings.appsNever");
  const auto record = Loc::string("settings.appsRecord");
  for (auto& key : sortedKeys(choices, AppChoice::never)) out.emplace_back(key, never);
  for (auto& key : sortedKeys(choices, AppChoice::record)) out.emplace_back(key, record);
  return out;
}

std::vector<std::string> ChoiceListView::builtInDenied() const {
  const auto catalogue = services_.notCallCatalogue ? services_.notCallCatalogue() : std::nullopt;
  if (!catalogue) return {};
  const auto& sites = services_.store.siteChoices.get();
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= catalogue->size()) {
    auto end = catalogue->find('\n', start);
    if (end == std::string::npos) end = catalogue->size();
    const auto host = catalogue->substr(start, end - start);
    start = end + 1;
    if (host.empty()) continue;
    const auto it = sites.find(host);
    if (it == sites.end() || it->second == AppChoice::unasked) out.push_back(host);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> ChoiceListView::shownRows() const {
  return shown_;
}

int ChoiceListView::listHeight() const { return scroll_->height(); }

void ChoiceListView::rebuild() {
  // Rows go later, not now: this may run inside one of their own buttons.
  while (rows_->count() > 1) {
    auto* item = rows_->takeAt(0);
    if (auto* w = item->widget()) {
      w->hide();
      w->deleteLater();
    }
    delete item;
  }
  shown_.clear();
  int at = 0;
  for (const auto& [key, mark] : decisionRows(services_.store.choices.get())) {
    rows_->insertWidget(at++, decisionRow(key, mark, true));
    shown_.emplace_back("app", key);
  }
  for (const auto& [key, mark] : decisionRows(services_.store.siteChoices.get())) {
    rows_->insertWidget(at++, decisionRow(key, mark, false));
    shown_.emplace_back("site", key);
  }
  for (const auto& host : builtInDenied()) {
    rows_->insertWidget(at++, builtInRow(host));
    shown_.emplace_back("builtin", host);
  }
  const int n = static_cast<int>(shown_.size());
  scroll_->setFixedHeight(rowHeight * std::min(n, visibleRows));
  scroll_->setVisible(n > 0);
  scroll_->setVerticalScrollBarPolicy(n > visibleRows ? Qt::ScrollBarAlwaysOn
                                                      : Qt::ScrollBarAlwaysOff);
}

QWidget* ChoiceListView::decisionRow(const std::string& key, const std::string& mark, bool app) {
  auto* row = new QWidget(content_);
  row->setFixedHeight(rowHeight);
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(0, 0, 0, 0);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  const auto upper = !app ? key
                     : services_.appLabel ? services_.appLabel(key)
                                          : AppQuestion::appLabel(key);
  // Hosts keep their end (the registered domain), identifiers both ends.
  auto* title = keyLine(upper, app ? Qt::ElideMiddle : Qt::ElideLeft, false, row);
  auto* below = keyLine(app ? key + " \u00B7 " + mark : mark, Qt::ElideMiddle, true, row);
  title->setObjectName("key");
  texts->addWidget(title);
  texts->addWidget(below);
  line->addLayout(texts, 1);
  auto* forget = new QToolButton(row);
  forget->setAutoRaise(true);
  forget->setIcon(QIcon(symbolPixmap(Symbol::xmarkCircleFill, QColor(128, 128, 128), 16,
                                     devicePixelRatioF())));
  forget->setToolTip(loc("settings.appsForget"));
  forget->setProperty("choiceKey", qs(key));
  // Each button holds its own key: the row may be gone by the time the store
  // has told everyone.
  QObject::connect(forget, &QToolButton::clicked, [this, key, app] {
    if (app) {
      services_.store.set(AppChoice::unasked, key);
    } else {
      services_.store.setSite(AppChoice::unasked, key);
    }
  });
  line->addWidget(forget, 0, Qt::AlignVCenter);
  return row;
}

QWidget* ChoiceListView::builtInRow(const std::string& host) {
  auto* row = new QWidget(content_);
  row->setFixedHeight(rowHeight);
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(0, 0, 0, 0);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  auto* title = keyLine(host, Qt::ElideLeft, false, row);
  title->setObjectName("key");
  texts->addWidget(title);
  texts->addWidget(keyLine(Loc::string("settings.appsNever"), Qt::ElideRight, true, row));
  line->addLayout(texts, 1);
  auto* record = new QPushButton(loc("settings.appsRecord"), row);
  record->setProperty("choiceKey", qs(host));
  QObject::connect(record, &QPushButton::clicked,
                   [this, host] { services_.store.setSite(AppChoice::record, host); });
  line->addWidget(record, 0, Qt::AlignVCenter);
  return row;
}

}  // namespace quorbel::views
