#include "desktop/shell/tray_host.h"

#include <QGuiApplication>

#include "desktop/services/account.h"
#include "desktop/services/api_client.h"
#include "desktop/services/app_settings.h"
#include "desktop/services/server_config.h"
#include "desktop/services/standard_defaults.h"
#include "desktop/services/telemetry.h"
#include "desktop/views/app_icon.h"
#include "desktop/views/choice_list_view.h"
#include "desktop/views/login_view.h"
#include "desktop/views/provider_button.h"
#include "desktop/views/settings_focus.h"
#include "desktop/views/settings_view.h"
#include "platform/accessibility/accessibility.h"
#include "platform/audio/audio_system.h"
#include "platform/webauth/spawn_open.h"
#include "platform/workspace/activation_policy.h"
#include "platform/workspace/bundle_info.h"

namespace quorbel {

namespace {

bool trusted() { return platform::Accessibility::current().isProcessTrusted(); }

}  // namespace

TrayHost::TrayHost(Inputs inputs)
    : in_(std::move(inputs)),
      guide_(views::AXGuide::Services{in_.main, platform::SystemClock::shared(), standardDefaults(), pages_,
                                      [](bool) { return trusted(); }, "Quorbel", views::AppIcon::icon()}),
      permissions_(Permissions::Services{
          in_.main, in_.audio.hal, in_.audio.micAuthorization, standardDefaults(), pages_,
          Permissions::notificationStatusOf(in_.notifications),
          Permissions::notificationRequestOf(in_.notifications), [] { return trusted(); },
          [this](bool intro) { guide_.show(intro); },
          platform::BundleInfo::main().string("CFBundleIdentifier").value_or("quorbel"),
          [] { return platform::AudioSystem::serverAnswers(); }, in_.accessibilityBus}),
      cabinet_(in_.account, in_.main, in_.worker, in_.api,
               [](const std::string& address) { platform::openInBrowser(address); }) {
  // The Apple logo comes from the resources beside the executable.
  views::ProviderLogos::configure(views::ProviderLogos::defaultResources(), true);

  TrayServices tray{in_.main,     platform::SystemClock::shared(), in_.account, in_.settings,
                    in_.store,    in_.alerts,                      in_.uploadStatus,
                    reveal_,      platform::ActivationPolicyState::shared()};
  tray.flushQueue = [this] {
    if (in_.flushQueue) in_.flushQueue();
  };
  tray.permissionsMissing = [this] { return permissions_.somethingMissing(); };
  tray.audioServerAnswers = [] { return platform::AudioSystem::serverAnswers(); };
  tray.openCabinet = [this](CabinetTarget target) { cabinet_.openCabinet(target); };
  tray.versionLine = versionText(in_.version, in_.build, in_.builtAt);
  tray.loginView = [this](std::function<void()> close) -> std::unique_ptr<QWidget> {
    return std::make_unique<views::LoginView>(
        views::LoginView::Services{in_.account, in_.settings, in_.main,
                                   [](const std::string& address) { platform::openInBrowser(address); },
                                   ServerConfig::shared().registerURL()},
        std::move(close));
  };
  tray.settingsView = [this]() -> std::unique_ptr<QWidget> {
    return std::make_unique<views::SettingsView>(views::SettingsView::Services{
        in_.settings, in_.choices, permissions_, views::SettingsFocus::shared(), in_.main, in_.audio.hal,
        platform::BundleInfo::main(), [this] { cabinet_.openCabinet(CabinetTarget::deleteAccount); },
        [builtAt = in_.builtAt] { return builtAt; }, [] { return views::ChoiceListView::coreCatalogue(); },
        {}, [this] { return ui_ ? ui_->hotKeyTriggers() : std::nullopt; }});
  };
  tray.abandonApplePending = [this] { in_.account.abandonApplePending(); };
  ui_ = std::make_unique<TrayShellUi>(std::move(tray));
  // The menu carries a line while a grant is missing or no audio server
  // answers. A panel sizes the menu from the layout it holds when it opens,
  // before the rebuild asked for then can reach it: the menu follows the
  // grants as the checks find them, not at the opening.
  // Rebuilt only when a line comes or goes: a rebuild has its own effects
  // (fresh items, problems settled), and a check publishes several states.
  const auto repopulate = [this](const auto&) {
    const std::pair lines{permissions_.somethingMissing(), permissions_.audioServer.get()};
    if (lines == menuLines_) return;
    menuLines_ = lines;
    ui_->populate();
  };
  menuLines_ = {permissions_.somethingMissing(), permissions_.audioServer.get()};
  for (Published<PermState>* state : {&permissions_.mic, &permissions_.notifications, &permissions_.accessibility}) {
    const int id = state->subscribe(repopulate);
    unsubscribe_.push_back([state, id] { state->unsubscribe(id); });
  }
  const int server = permissions_.audioServer.subscribe(repopulate);
  unsubscribe_.push_back([this, server] { permissions_.audioServer.unsubscribe(server); });
}

TrayHost::~TrayHost() {
  for (const auto& leave : unsubscribe_) leave();
}

void TrayHost::setFlushQueue(std::function<void()> flush) { in_.flushQueue = std::move(flush); }

void TrayHost::refreshPermissions(bool startedWithoutArguments) {
  permissions_.refresh([this, startedWithoutArguments] {
    const bool shown = standardDefaults().boolFor(Permissions::axPromptShownKey).value_or(false);
    // Without a screen nobody could read the guide or answer it; it would
    // only keep its watch running.
    const bool headless = QGuiApplication::platformName() == QLatin1String("offscreen");
    if (startedWithoutArguments && !trusted() && !shown && !headless) guide_.show(true);
  });
}

}  // namespace quorbel
