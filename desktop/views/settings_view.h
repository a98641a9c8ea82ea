#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QWidget>

#include "desktop/detection/app_choice_store.h"
#include "desktop/services/app_settings.h"
#include "desktop/views/choice_list_view.h"
#include "desktop/views/permissions.h"
#include "desktop/views/settings_focus.h"
#include "platform/audio/audio_hal.h"
#include "platform/hotkeys/hot_keys.h"
#include "platform/runloop/scheduler.h"
#include "platform/workspace/bundle_info.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace quorbel::views {

class PermissionsSectionView;

// The settings window's content. Every control reads and writes the shared
// settings or the choice store at once; only the user's own actions write.
// The form is rebuilt whole when the interface language changes.
class SettingsView : public QWidget {
 public:
  struct Services {
    AppSettings& settings;
    AppChoiceStore& choices;
    Permissions& perms;
    SettingsFocus& focus;
    platform::MainLoop& main;
    const platform::AudioHal& hal;
    const platform::BundleInfo& bundle;
    // The web account's deletion page, with a one-time sign-in.
    std::function<void()> openDeleteAccount;
    // When the running executable was built; absent when unreadable.
    std::function<std::optional<std::chrono::system_clock::time_point>()> executableBuiltAt;
    std::function<std::optional<std::string>()> notCallCatalogue;
    std::function<std::string(const std::string& appID)> appLabel;
    // The global keys that can fire on this desktop, each with the
    // combination the desktop reports (empty: our own); absent or none:
    // nothing registered, all four with our own combinations. Looked at
    // again while the window is shown.
    std::function<std::optional<platform::HotKeyTriggers>()> hotKeys;
  };
  struct Mic {
    std::string uid;
    std::string name;
  };

  explicit SettingsView(Services services, QWidget* parent = nullptr);
  ~SettingsView() override;

  // The microphones the picker offers, in the audio system's order; devices
  // whose identifier cannot be read are left out.
  std::vector<Mic> micList() const;
  // "Quorbel <version> (<build>)", with " · <date>" when the build date is known.
  std::string versionText() const;
  static std::string windowTitle();

  QScrollArea* scrollArea() const { return scroll_; }
  QWidget* micRow() const { return micRow_; }
  QComboBox* micPicker() const { return mic_; }
  QComboBox* languagePicker() const { return language_; }
  QButtonGroup* modeButtons() const { return modes_; }
  QCheckBox* toggle(AppSettings::Field field) const;
  QWidget* deleteAccountButton() const { return deleteAccount_; }
  ChoiceListView* choiceList() const { return choiceList_; }
  PermissionsSectionView* permissionsSection() const { return permissions_; }
  QLabel* footer() const { return footer_; }
  bool refreshing() const { return refreshTimer_.isValid() && !refreshTimer_.isCancelled(); }

  static constexpr int formWidth = 460;
  static constexpr int formHeight = 560;
  static constexpr double refreshInterval = 2.0;
  static constexpr double scrollDelay = 0.2;

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void buildForm();
  void fill();
  // The hot-key section and the Appearance hint, redone when the keys that
  // can fire have changed.
  void showHotKeys();
  void scrollToFocus();

  Services services_;
  AppSettings::Subscription settingsSub_;
  int focusSub_ = 0;
  platform::TimerHandle refreshTimer_;
  platform::TimerHandle scrollTimer_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  QScrollArea* scroll_ = nullptr;
  QWidget* form_ = nullptr;
  QButtonGroup* modes_ = nullptr;
  QWidget* micRow_ = nullptr;
  QComboBox* mic_ = nullptr;
  std::vector<Mic> mics_;
  QComboBox* language_ = nullptr;
  std::vector<std::pair<AppSettings::Field, QCheckBox*>> toggles_;
  QWidget* deleteAccount_ = nullptr;
  ChoiceListView* choiceList_ = nullptr;
  PermissionsSectionView* permissions_ = nullptr;
  QLabel* iconHint_ = nullptr;
  QVBoxLayout* hotKeySection_ = nullptr;
  QWidget* hotKeyRows_ = nullptr;
  std::optional<platform::HotKeyTriggers> shownKeys_;
  QLabel* footer_ = nullptr;
};

}  // namespace quorbel::views
