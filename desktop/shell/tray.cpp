#include "desktop/shell/tray.h"

#include <iostream>

#include "desktop/services/loc.h"
#include "desktop/services/telemetry.h"
#include "desktop/shell/status_queue.h"

namespace quorbel {

Tray::Tray(platform::StatusItem& item, platform::MainLoop& loop, std::function<double()> clock,
           MenuSources sources, MenuActions actions, TrayShell shell)
    : item_(item),
      loop_(loop),
      clock_(std::move(clock)),
      sources_(std::move(sources)),
      actions_(std::move(actions)),
      shell_(std::move(shell)) {
  item_.setMenuNeedsUpdate([this] { menuNeedsUpdate(); });
}

Tray::~Tray() { item_.setMenuNeedsUpdate({}); }

WaveIcon& Tray::waveIcon() {
  if (!waveIcon_) {
    // The tick redraws through the tray; the icon dies with it, and its
    // timer with the icon.
    waveIcon_ = std::make_unique<WaveIcon>(clock_, loop_, [this] { renderIcon(std::nullopt); });
  }
  return *waveIcon_;
}

void Tray::readCounts() {
  const RecordingsStore::Split split = sources_.pendingSplit();
  pendingCount_ = static_cast<int>(split.waiting.size());
  refusedCount_ = static_cast<int>(split.refused.size());
}

void Tray::setIcon(bool recording, bool paused) {
  iconSignedOut_ = recording ? false : !sources_.loggedIn();
  readCounts();
  waving_ = recording && !paused;
  const bool shown = shell_.showMenubarIcon();
  // The picture first: an item that comes into view shows the right one at once.
  renderIcon(waving_ && shown);
  refreshTooltip();
  item_.setVisible(shown);
}

void Tray::setVisible(bool visible) {
  item_.setVisible(visible);
  // Nobody sees a hidden icon move: its timer would wake the main thread 20
  // times a second for nothing. It starts again when the icon comes back.
  if (waving_) renderIcon(visible);
}

void Tray::renderIcon(std::optional<bool> running) {
  const WaveFrames::Style style{iconSignedOut_, pendingCount_ + refusedCount_ > 0};
  if (WaveImagePtr picture = waveIcon().image(style, running)) {
    item_.setImage(picture->icon(), picture->isTemplate());
  }
}

void Tray::refreshTooltip() {
  item_.setToolTip(statusToolTip(iconSignedOut_, pendingCount_, refusedCount_, sources_.loggedIn()));
}

void Tray::populate() { quorbel::populate(item_.menu(), sources_, actions_); }

void Tray::menuNeedsUpdate() {
  readCounts();
  refreshTooltip();
  if (shell_.sweepRefusals) shell_.sweepRefusals();
  renderIcon(std::nullopt);
  populate();
}

bool Tray::restoreMenubarIcon() {
  bool wasHidden = false;
  if (!shell_.showMenubarIcon()) {
    shell_.setShowMenubarIcon(true);
    wasHidden = true;
  } else {
    wasHidden = !item_.isVisible();
  }
  setVisible(true);
  return wasHidden;
}

void Tray::revealMenubarIcon() {
  Telemetry::crumb(restoreMenubarIcon() ? "значок возвращён хоткеем ⌃⌥I"
                                        : "⌃⌥I нажат, значок и так виден",
                   "user");
}

void Tray::toggleRecording() {
  if (shell_.capturing()) {
    actions_.stopRecording();
  } else {
    actions_.startRecording();
  }
}

platform::HotKeyName Tray::describeHotKey(std::uint32_t id) {
  switch (id) {
    case 1: return {"record", Loc::string("hotkey.record")};
    case 2: return {"pause", Loc::string("hotkey.pause")};
    case 3: return {"mute-mine", Loc::string("hotkey.muteMine")};
    case 5: return {"show-icon", Loc::string("hotkey.showIcon")};
    default: return {};
  }
}

void Tray::registerHotkeys(platform::HotKeyService& service) {
  hotkeys_ = std::make_unique<platform::HotKeyManager>(
      service, [](std::uint32_t id, std::uint32_t keyCode, int status) {
        Telemetry::warn("горячая клавиша не зарегистрировалась", "hotkey.register", std::nullopt,
                        {{"id", id}, {"код_клавиши", keyCode}, {"статус", status}});
        std::cerr << "hotkey " << id << ": регистрация не удалась (status " << status << "), "
                  << (status == platform::hotKeyNoPortal ? "рабочий стол не даёт глобальных клавиш"
                                                         : "комбинация занята")
                  << std::endl;
      });
  using platform::hotKeyControl;
  using platform::hotKeyOption;
  constexpr std::uint32_t modifiers = hotKeyControl | hotKeyOption;  // 6144
  hotkeys_->registerHotKey(1, platform::keyCodeR, modifiers, [this] { toggleRecording(); });
  hotkeys_->registerHotKey(2, platform::keyCodeP, modifiers, [this] { actions_.togglePause(); });
  hotkeys_->registerHotKey(3, platform::keyCodeM, modifiers, [this] { shell_.toggleMuteMyTrack(); });
  hotkeys_->registerHotKey(5, platform::keyCodeI, modifiers, [this] { revealMenubarIcon(); });
}

}  // namespace quorbel
