#include "desktop/views/settings_view.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "desktop/capture/audio_device_queries.h"
#include "desktop/services/app_language.h"
#include "desktop/services/loc.h"
#include "desktop/services/text_separator.h"
#include "desktop/views/permissions_section_view.h"
#include "desktop/views/view_text.h"

namespace quorbel::views {

namespace {

using Field = AppSettings::Field;

QLabel* sectionHeader(const QString& title, QWidget* parent) {
  auto* header = new QLabel(title, parent);
  header->setFont(styledFont(TextStyle::caption, QFont::DemiBold));
  header->setWordWrap(true);
  setTone(header, Tone::secondary);
  return header;
}

// One group of the form: a header above a framed box of rows.
QVBoxLayout* addSection(QVBoxLayout* form, QWidget* parent, const char* headerKey) {
  if (headerKey) form->addWidget(sectionHeader(loc(headerKey), parent));
  auto* box = new QFrame(parent);
  box->setFrameShape(QFrame::StyledPanel);
  auto* rows = new QVBoxLayout(box);
  rows->setContentsMargins(10, 8, 10, 8);
  rows->setSpacing(8);
  form->addWidget(box);
  form->addSpacing(6);
  return rows;
}

QCheckBox* addToggle(QVBoxLayout* rows, QWidget* parent, const char* key) {
  auto* line = new QHBoxLayout;
  auto* title = new QLabel(loc(key), parent);
  title->setWordWrap(true);
  auto* box = new QCheckBox(parent);
  box->setAccessibleName(title->text());
  line->addWidget(title, 1);
  line->addWidget(box, 0, Qt::AlignTrailing | Qt::AlignVCenter);
  rows->addLayout(line);
  return box;
}

struct HotKeyRow {
  std::uint32_t id;
  const char* title;
  const char* letter;
};
// The application's four keys, by the ids it registers them under.
constexpr HotKeyRow hotKeyRows[] = {
    {1, "hotkey.record", "R"}, {2, "hotkey.pause", "P"}, {3, "hotkey.muteMine", "M"}, {5, "hotkey.showIcon", "I"}};
constexpr std::uint32_t showIconKey = 5;

platform::HotKeyTriggers ownHotKeys() {
  platform::HotKeyTriggers keys;
  for (const HotKeyRow& row : hotKeyRows) keys[row.id] = {};
  return keys;
}

// Our own combination, Control and Alt with a letter, is written as the
// desktop writes it in the interface language; another the desktop reports
// is shown as it reports it.
std::string combination(const std::string& trigger, const char* letter) {
  return trigger.empty() ? Loc::format(Loc::string("hotkey.keys"), {std::string(letter)}) : trigger;
}

// The keys that can fire, each a title and its combination.
void addHotKeyRows(QVBoxLayout* rows, QWidget* parent, const platform::HotKeyTriggers& keys) {
  for (const HotKeyRow& row : hotKeyRows) {
    const auto key = keys.find(row.id);
    if (key == keys.end()) continue;
    auto* line = new QHBoxLayout;
    auto* title = new QLabel(loc(row.title), parent);
    title->setWordWrap(true);
    line->addWidget(title, 1);
    auto* shortcut = new QLabel(qs(combination(key->second, row.letter)), parent);
    shortcut->setObjectName(QStringLiteral("hotkey-") + QString::fromLatin1(row.letter));
    // Key combinations read left to right in every language.
    shortcut->setLayoutDirection(Qt::LeftToRight);
    setTone(shortcut, Tone::secondary);
    line->addWidget(shortcut, 0, Qt::AlignTrailing | Qt::AlignVCenter);
    rows->addLayout(line);
  }
}

// The hint never names a key that cannot fire.
std::string iconHint(const platform::HotKeyTriggers& keys) {
  const auto key = keys.find(showIconKey);
  if (key == keys.end()) return Loc::string("settings.showIconHintNoKey");
  if (key->second.empty()) return Loc::string("settings.showIconHint");
  return Loc::format(Loc::string("settings.showIconHintKey"), {key->second});
}

QComboBox* addPicker(QVBoxLayout* rows, QWidget* parent, const char* key, QWidget** rowOut) {
  auto* row = new QWidget(parent);
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(0, 0, 0, 0);
  auto* title = new QLabel(loc(key), row);
  auto* picker = new QComboBox(row);
  picker->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  picker->setMinimumContentsLength(12);
  line->addWidget(title);
  line->addStretch(1);
  line->addWidget(picker);
  rows->addWidget(row);
  if (rowOut) *rowOut = row;
  return picker;
}

}  // namespace

std::string SettingsView::windowTitle() {
  auto title = Loc::string("menu.settings");
  for (auto at = title.find("…"); at != std::string::npos; at = title.find("…")) {
    title.erase(at, std::string("…").size());
  }
  return "Quorbel " + QString::fromStdString(title).trimmed().toStdString();
}

SettingsView::SettingsView(Services services, QWidget* parent)
    : QWidget(parent), services_(std::move(services)) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  scroll_ = new QScrollArea(this);
  scroll_->setFixedSize(formWidth, formHeight);
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  outer->addWidget(scroll_);
  footer_ = new QLabel(this);
  footer_->setObjectName("footer");
  footer_->setAlignment(Qt::AlignCenter);
  footer_->setFont(styledFont(TextStyle::caption2));
  footer_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  footer_->setContentsMargins(0, 8, 0, 8);
  setTone(footer_, Tone::tertiary);
  outer->addWidget(footer_);

  buildForm();
  fill();

  // Settings observers hear before the change: look again on the next turn.
  settingsSub_ = services_.settings.observe([this, alive = std::weak_ptr<bool>(alive_)](
                                                Field field) {
    services_.main.post([this, alive, field] {
      if (!alive.lock()) return;
      if (field == Field::language) {
        buildForm();
      }
      fill();
    });
  });
  focusSub_ = services_.focus.target.subscribe([this](const auto&) { scrollToFocus(); });
}

SettingsView::~SettingsView() {
  *alive_ = false;
  refreshTimer_.cancel();
  scrollTimer_.cancel();
  services_.focus.target.unsubscribe(focusSub_);
}

QCheckBox* SettingsView::toggle(AppSettings::Field field) const {
  for (const auto& [f, box] : toggles_) {
    if (f == field) return box;
  }
  return nullptr;
}

std::vector<SettingsView::Mic> SettingsView::micList() const {
  std::vector<Mic> out;
  for (const auto& device : audioInputDevices(services_.hal)) {
    const auto uid = audioStringProperty(services_.hal, device.id, platform::selector::deviceUID,
                                         platform::scope::global);
    if (uid) out.push_back({*uid, device.name});
  }
  return out;
}

std::string SettingsView::versionText() const {
  const auto version = services_.bundle.string("CFBundleShortVersionString").value_or("0");
  const auto build = services_.bundle.string("CFBundleVersion").value_or("0");
  std::string out = "Quorbel " + version + " (" + build + ")";
  if (services_.executableBuiltAt) {
    if (const auto at = services_.executableBuiltAt()) {
      const auto seconds =
          std::chrono::duration_cast<std::chrono::seconds>(at->time_since_epoch()).count();
      const auto date = QDateTime::fromSecsSinceEpoch(seconds).date();
      // As the status menu's version line writes it.
      const std::string day = appLocale().toString(date, QLocale::ShortFormat).toStdString();
      out += separatorBetween(out, day) + day;
    }
  }
  return out;
}

void SettingsView::buildForm() {
  applyDirection(this);
  if (form_) {
    // The old form may be the sender of the change that rebuilds it.
    form_->hide();
    scroll_->takeWidget();
    form_->deleteLater();
  }
  toggles_.clear();
  form_ = new QWidget;
  auto* form = new QVBoxLayout(form_);
  form->setContentsMargins(14, 12, 14, 12);
  form->setSpacing(4);

  // 1. Automation.
  auto* automation = addSection(form, form_, "settings.automation");
  automation->addWidget(new QLabel(loc("settings.autoRecord"), form_));
  auto* segments = new QHBoxLayout;
  segments->setSpacing(0);
  modes_ = new QButtonGroup(form_);
  const std::pair<AutoMode, const char*> modes[] = {
      {AutoMode::off, "mode.off"}, {AutoMode::semi, "mode.semi"}, {AutoMode::full, "mode.full"}};
  for (const auto& [mode, key] : modes) {
    auto* segment = new QPushButton(loc(key), form_);
    segment->setCheckable(true);
    modes_->addButton(segment, static_cast<int>(mode));
    segments->addWidget(segment, 1);
  }
  QObject::connect(modes_, &QButtonGroup::idClicked, [this](int id) {
    if (const auto mode = autoModeFromRaw(id)) services_.settings.setAutoMode(*mode);
  });
  automation->addLayout(segments);
  automation->addWidget(hintLabel(loc("settings.automationHint"), form_));

  // 2. Recording.
  auto* recording = addSection(form, form_, "settings.recording");
  mic_ = addPicker(recording, form_, "settings.mic", &micRow_);
  micRow_->setObjectName(SettingsFocus::rawValue(SettingsFocus::Target::mic));
  QObject::connect(mic_, &QComboBox::activated, [this](int index) {
    if (index < 0) return;
    services_.settings.setMicUID(mic_->itemData(index).toString().toStdString());
  });
  recording->addWidget(hintLabel(loc("settings.micHint"), form_));
  toggles_.emplace_back(Field::deleteAfterUpload,
                        addToggle(recording, form_, "settings.deleteAfterUpload"));
  recording->addWidget(hintLabel(loc("settings.deleteAfterUploadHint"), form_));

  // 3. Decisions.
  auto* decisions = addSection(form, form_, "settings.appsTitle");
  decisions->addWidget(hintLabel(loc("settings.appsHint"), form_));
  decisions->addWidget(hintLabel(loc("settings.appsSyncHint"), form_));
  choiceList_ = new ChoiceListView(
      {services_.choices, services_.notCallCatalogue, services_.appLabel}, form_);
  decisions->addWidget(choiceList_);

  // 4. Permissions.
  auto* permissions = addSection(form, form_, "settings.permissions");
  permissions_ = new PermissionsSectionView(services_.perms, form_);
  permissions->addWidget(permissions_);

  // 5. Appearance.
  auto* appearance = addSection(form, form_, "settings.appearance");
  toggles_.emplace_back(Field::showMenubarIcon, addToggle(appearance, form_, "settings.showIcon"));
  iconHint_ = hintLabel({}, form_);
  iconHint_->setObjectName(QStringLiteral("show-icon-hint"));
  appearance->addWidget(iconHint_);
  language_ = addPicker(appearance, form_, "settings.language", nullptr);
  for (auto language : allAppLanguages()) {
    language_->addItem(qs(displayName(language)), qs(rawValue(language)));
  }
  QObject::connect(language_, &QComboBox::activated, [this](int index) {
    if (index < 0) return;
    services_.settings.setLanguage(language_->itemData(index).toString().toStdString());
  });

  // 6. System.
  auto* system = addSection(form, form_, "settings.system");
  toggles_.emplace_back(Field::launchAtLogin, addToggle(system, form_, "settings.launchAtLogin"));

  // 7. Privacy.
  auto* privacy = addSection(form, form_, "settings.privacy");
  toggles_.emplace_back(Field::telemetryEnabled, addToggle(privacy, form_, "settings.telemetry"));
  privacy->addWidget(hintLabel(loc("settings.telemetryHint"), form_));

  // 8. Hot keys: the ones that can fire on this desktop.
  hotKeySection_ = addSection(form, form_, "settings.hotkeys");
  hotKeyRows_ = nullptr;
  shownKeys_.reset();
  showHotKeys();

  // 9. Account.
  auto* account = addSection(form, form_, nullptr);
  auto* remove = new QPushButton(loc("settings.deleteAccount"), form_);
  QPalette red = remove->palette();
  red.setColor(QPalette::ButtonText, QColor(215, 38, 38));
  remove->setPalette(red);
  QObject::connect(remove, &QPushButton::clicked, [this] {
    if (services_.openDeleteAccount) services_.openDeleteAccount();
  });
  account->addWidget(remove, 0, Qt::AlignLeading);
  deleteAccount_ = remove;
  form->addStretch(1);

  for (const auto& [field, box] : toggles_) {
    QObject::connect(box, &QCheckBox::clicked, [this, f = field](bool on) {
      auto& st = services_.settings;
      switch (f) {
        case Field::deleteAfterUpload:
          return st.setDeleteAfterUpload(on);
        case Field::showMenubarIcon:
          return st.setShowMenubarIcon(on);
        case Field::launchAtLogin:
          return st.setLaunchAtLogin(on);
        case Field::telemetryEnabled:
          return st.setTelemetryEnabled(on);
        default:
          return;
      }
    });
  }
  scroll_->setWidget(form_);
}

void SettingsView::fill() {
  auto& s = services_.settings;
  {
    const QSignalBlocker quiet(modes_);
    if (auto* b = modes_->button(static_cast<int>(s.autoMode()))) b->setChecked(true);
  }
  {
    const QSignalBlocker quiet(mic_);
    mics_ = micList();
    mic_->clear();
    mic_->addItem(loc("settings.micAuto"), QString());
    for (const auto& m : mics_) mic_->addItem(qs(m.name), qs(m.uid));
    // A stored microphone that is not connected matches no entry; the stored
    // value stays until the user picks one.
    mic_->setCurrentIndex(mic_->findData(qs(s.micUID())));
  }
  const std::pair<Field, bool> values[] = {{Field::deleteAfterUpload, s.deleteAfterUpload()},
                                           {Field::showMenubarIcon, s.showMenubarIcon()},
                                           {Field::launchAtLogin, s.launchAtLogin()},
                                           {Field::telemetryEnabled, s.telemetryEnabled()}};
  for (const auto& [field, on] : values) {
    auto* box = toggle(field);
    const QSignalBlocker quiet(box);
    box->setChecked(on);
  }
  {
    const QSignalBlocker quiet(language_);
    // A stored text that is no known code reads as the system entry; the
    // stored text stays until the user picks a language.
    const auto language = appLanguageFromRaw(s.language()).value_or(AppLanguage::system);
    language_->setCurrentIndex(language_->findData(qs(rawValue(language))));
  }
  footer_->setText(directed(qs(versionText())));
}

void SettingsView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  showHotKeys();
  // While the window is shown, a grant given elsewhere, or keys the desktop
  // binds late or changes, appear within 2 s.
  if (!refreshing()) {
    refreshTimer_ = services_.main.repeating(refreshInterval, [this, alive = std::weak_ptr<bool>(alive_)] {
      if (!alive.lock()) return;
      services_.perms.refresh();
      showHotKeys();
    });
  }
  scrollToFocus();
}

void SettingsView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  refreshTimer_.cancel();
  refreshTimer_ = {};
}

void SettingsView::showHotKeys() {
  platform::HotKeyTriggers keys = services_.hotKeys ? services_.hotKeys().value_or(ownHotKeys()) : ownHotKeys();
  if (shownKeys_ == keys) return;
  iconHint_->setText(qs(iconHint(keys)));
  delete hotKeyRows_;
  hotKeyRows_ = new QWidget(form_);
  auto* rows = new QVBoxLayout(hotKeyRows_);
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setSpacing(8);
  if (keys.empty()) {
    // Keys listed here would do nothing: the user is pointed at the ways
    // that do work, the menu entry's actions.
    auto* none = hintLabel(loc("hotkey.unavailable"), hotKeyRows_);
    none->setObjectName(QStringLiteral("hotkey-unavailable"));
    rows->addWidget(none);
  } else {
    addHotKeyRows(rows, hotKeyRows_, keys);
  }
  hotKeySection_->addWidget(hotKeyRows_);
  shownKeys_ = std::move(keys);
}

void SettingsView::scrollToFocus() {
  if (!services_.focus.target.get()) return;
  scrollTimer_.cancel();
  scrollTimer_ = services_.main.after(scrollDelay, [this, alive = std::weak_ptr<bool>(alive_)] {
    if (!alive.lock()) return;
    QWidget* row = micRow_;
    if (services_.focus.target.get() == SettingsFocus::Target::missingPermission && permissions_) {
      row = permissions_->firstMissingRow();
      if (row == nullptr) row = permissions_;
    }
    if (row) {
      // Centred in the view, as far as the form lets it.
      const int margin = std::max(0, (scroll_->viewport()->height() - row->height()) / 2);
      scroll_->ensureWidgetVisible(row, 0, margin);
    }
    services_.focus.target.set(std::nullopt);
  });
}

}  // namespace quorbel::views
