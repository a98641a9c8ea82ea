#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QIcon>

#include "desktop/views/ax_guide_view.h"
#include "platform/accessibility/trust_changes.h"
#include "platform/defaults/user_defaults.h"
#include "platform/runloop/clock.h"
#include "platform/runloop/scheduler.h"
#include "platform/workspace/settings_pages.h"

class QWidget;

namespace quorbel::views {

// The small floating panel that guides the user to grant accessibility:
// explains why (optional introduction), shows the two steps, looks for the
// grant each time the platform says the trust may have changed, confirms
// it and closes itself 3 s later. At most one guide is open; a new `show`
// replaces the open one. All on the main loop.
class AXGuide {
 public:
  struct Services {
    platform::MainLoop& main;
    const platform::Clock& clock;
    platform::UserDefaults& defaults;
    platform::SettingsPages& pages;
    // Whether the process is trusted; `prompt` asks the system to offer its
    // own prompt too, where it has one.
    std::function<bool(bool prompt)> trusted;
    std::string appName;
    QIcon appIcon;
  };

  explicit AXGuide(Services services);
  ~AXGuide();
  AXGuide(const AXGuide&) = delete;
  AXGuide& operator=(const AXGuide&) = delete;

  void show(bool intro);
  // Stops the watch and closes the panel; nothing when none is open.
  void close();

  bool isOpen() const { return panel_ != nullptr; }
  // The panel on screen (hidden by its own close button, it stays open).
  QWidget* panel() const { return panel_.get(); }
  std::optional<AXGuideModel::Stage> stage() const;

  static constexpr double closeDelay = 3.0;
  static constexpr int screenMargin = 40;

 private:
  void trustMayHaveChanged();
  void openSettings(AXGuideModel& model);
  void later();
  void place();

  Services services_;
  std::shared_ptr<AXGuideModel> model_;
  std::unique_ptr<QWidget> panel_;
  platform::TrustWatch trustWatch_;
  double openedAt_ = 0;
  // Which guide a delayed close belongs to.
  std::uint64_t generation_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace quorbel::views
