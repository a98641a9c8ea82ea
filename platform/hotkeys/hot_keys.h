#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorbel::platform {

// Modifier bits and key codes as the hot-key table writes them: Control and
// Option (Alt here), and the codes of the keys' positions on the keyboard.
inline constexpr std::uint32_t hotKeyControl = 4096;
inline constexpr std::uint32_t hotKeyOption = 2048;
inline constexpr std::uint32_t keyCodeR = 15;
inline constexpr std::uint32_t keyCodeP = 35;
inline constexpr std::uint32_t keyCodeM = 46;
inline constexpr std::uint32_t keyCodeI = 34;

// Registration statuses besides 0 (done).
inline constexpr int hotKeyTaken = 10;        // another program holds the combination
inline constexpr int hotKeyNoDisplay = -1;    // no X display to grab keys on
inline constexpr int hotKeyUnknownKey = -2;   // a key code or modifier we cannot map
inline constexpr int hotKeyNoPortal = -3;     // a Wayland session whose desktop portal binds no keys

// Global keys, grabbed by key position so that any layout works. A press
// reaches the handler once, however long the key is held.
class HotKeyService {
 public:
  using Pressed = std::function<void(std::uint32_t id)>;

  virtual ~HotKeyService() = default;
  // 0 when the combination is grabbed; otherwise one of the statuses above
  // (or the display's own error code).
  virtual int grab(std::uint32_t id, std::uint32_t keyCode, std::uint32_t modifiers) = 0;
  virtual void setPressed(Pressed pressed) = 0;
  // False while no key can fire: the desktop refused them, took them back,
  // or has not yet said which it binds.
  virtual bool live() const { return true; }
  // The combination that fires a grabbed key as the desktop writes it, or
  // none while it cannot fire. Empty: the combination asked for, which the
  // desktop does not write back (X11 grabs).
  virtual std::optional<std::string> trigger(std::uint32_t) const {
    return live() ? std::optional<std::string>(std::string()) : std::nullopt;
  }
  // Told on the Qt event loop whenever what the desktop binds changes.
  virtual void setChanged(std::function<void()>) {}
};

// The keys that can fire, by id, each with its combination as the desktop
// writes it (empty: the combination asked for).
using HotKeyTriggers = std::map<std::uint32_t, std::string>;

// What the desktop shows of a key where it lists them (the portal's
// shortcuts): a stable name and the action in the user's words.
struct HotKeyName {
  std::string name;
  std::string description;
};
using DescribeHotKey = std::function<HotKeyName(std::uint32_t id)>;

// The X11 service on its own connection to $DISPLAY, read on the Qt event
// loop. Without a display every grab answers hotKeyNoDisplay.
std::unique_ptr<HotKeyService> makeX11HotKeys();
// The desktop portal's global shortcuts on the session bus, asked on the Qt
// event loop without waiting: a grab is accepted at once, and the keys can
// fire once the desktop reports them bound.
std::unique_ptr<HotKeyService> makePortalHotKeys(DescribeHotKey describe);
// Whether this session's own windows are Wayland's: there an X11 grab fires
// only while an Xwayland window has the focus.
bool waylandSession();
// The portal's shortcuts on a Wayland session, X11 grabs elsewhere.
std::unique_ptr<HotKeyService> makeDesktopHotKeys(DescribeHotKey describe);

// Keeps the action of each hot-key id and dispatches presses to it. A key
// that cannot be registered is reported and keeps its action.
class HotKeyManager {
 public:
  using Action = std::function<void()>;
  using Failure = std::function<void(std::uint32_t id, std::uint32_t keyCode, int status)>;

  HotKeyManager(HotKeyService& service, Failure onFailure);
  ~HotKeyManager();
  HotKeyManager(const HotKeyManager&) = delete;
  HotKeyManager& operator=(const HotKeyManager&) = delete;

  void registerHotKey(std::uint32_t id, std::uint32_t keyCode, std::uint32_t modifiers, Action action);

  // One entry per registration, in order: the id, or none when it failed.
  const std::vector<std::optional<std::uint32_t>>& refs() const { return refs_; }
  bool hasAction(std::uint32_t id) const { return actions_.contains(id); }
  // Whether a press can reach an action at all: some key was registered and
  // the desktop holds it.
  bool firing() const;
  // The registered keys the desktop holds now.
  HotKeyTriggers triggers() const;

 private:
  void pressed(std::uint32_t id);

  HotKeyService& service_;
  Failure onFailure_;
  std::map<std::uint32_t, Action> actions_;
  std::vector<std::optional<std::uint32_t>> refs_;
};

}  // namespace quorbel::platform
