#include <cstdlib>
#include <memory>
#include <set>
#include <vector>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <xcb/xcb.h>
// The XKB protocol header names a field `explicit`, a C++ keyword.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include "platform/hotkeys/hot_keys.h"

namespace quorbel::platform {
namespace {

// Key positions by their XKB names, so that R, P, M and I are found on any
// layout where those positions are.
const char* positionName(std::uint32_t keyCode) {
  switch (keyCode) {
    case keyCodeR: return "AD04";
    case keyCodeP: return "AD10";
    case keyCodeM: return "AB07";
    case keyCodeI: return "AD08";
    default: return nullptr;
  }
}

std::optional<std::uint16_t> xModifiers(std::uint32_t modifiers) {
  std::uint16_t mask = 0;
  if (modifiers & hotKeyControl) mask |= XCB_MOD_MASK_CONTROL;
  if (modifiers & hotKeyOption) mask |= XCB_MOD_MASK_1;
  if (modifiers & ~(hotKeyControl | hotKeyOption)) return std::nullopt;
  return mask;
}

// Caps Lock and Num Lock change the modifier state of every press: the
// combination is grabbed with each of them on and off.
constexpr std::uint16_t lockVariants[] = {0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2,
                                          XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2};
constexpr std::uint16_t ignoredState = XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2;

class X11HotKeys final : public HotKeyService {
 public:
  X11HotKeys() {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') return;
    int screen = 0;
    connection_ = xcb_connect(nullptr, &screen);
    if (xcb_connection_has_error(connection_)) {
      xcb_disconnect(connection_);
      connection_ = nullptr;
      return;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection_));
    for (int i = 0; i < screen && it.rem; ++i) xcb_screen_next(&it);
    root_ = it.data->root;

    if (xkb_x11_setup_xkb_extension(connection_, XKB_X11_MIN_MAJOR_XKB_VERSION,
                                    XKB_X11_MIN_MINOR_XKB_VERSION,
                                    XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr,
                                    nullptr, nullptr) == 1) {
      context_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
      const std::int32_t device = xkb_x11_get_core_keyboard_device_id(connection_);
      if (context_ && device >= 0) {
        keymap_ = xkb_x11_keymap_new_from_device(context_, connection_, device,
                                                 XKB_KEYMAP_COMPILE_NO_FLAGS);
      }
      // A held key repeats as presses without releases, so one press is
      // one action however long the key stays down.
      const std::uint32_t flag = XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT;
      free(xcb_xkb_per_client_flags_reply(
          connection_,
          xcb_xkb_per_client_flags(connection_, XCB_XKB_ID_USE_CORE_KBD, flag, flag, 0, 0, 0),
          nullptr));
    }
    if (QCoreApplication::instance() != nullptr) {
      notifier_ = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(connection_),
                                                    QSocketNotifier::Read);
      QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { dispatch(); });
    }
  }

  ~X11HotKeys() override {
    notifier_.reset();
    if (keymap_) xkb_keymap_unref(keymap_);
    if (context_) xkb_context_unref(context_);
    if (connection_) xcb_disconnect(connection_);
  }

  int grab(std::uint32_t id, std::uint32_t keyCode, std::uint32_t modifiers) override {
    if (connection_ == nullptr) return hotKeyNoDisplay;
    const char* name = positionName(keyCode);
    const auto mask = xModifiers(modifiers);
    if (name == nullptr || !mask || keymap_ == nullptr) return hotKeyUnknownKey;
    const xkb_keycode_t code = xkb_keymap_key_by_name(keymap_, name);
    if (code == XKB_KEYCODE_INVALID || code > 255) return hotKeyUnknownKey;
    const auto keycode = static_cast<xcb_keycode_t>(code);

    std::vector<std::uint16_t> done;
    for (std::uint16_t variant : lockVariants) {
      const auto modifiersNow = static_cast<std::uint16_t>(*mask | variant);
      xcb_generic_error_t* error = xcb_request_check(
          connection_, xcb_grab_key_checked(connection_, 1, root_, modifiersNow, keycode,
                                            XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
      if (error != nullptr) {
        const int status = error->error_code;
        free(error);
        // All or nothing: a combination half held would fire only with
        // some lock states.
        for (std::uint16_t held : done) xcb_ungrab_key(connection_, keycode, root_, held);
        xcb_flush(connection_);
        return status;
      }
      done.push_back(modifiersNow);
    }
    grabs_.push_back({id, keycode, *mask});
    // The checks above may have read events off the socket.
    dispatch();
    return 0;
  }

  void setPressed(Pressed pressed) override { pressed_ = std::move(pressed); }

  void dispatch() {
    if (connection_ == nullptr) return;
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
      handle(event);
      free(event);
    }
  }

 private:
  struct Grab {
    std::uint32_t id;
    xcb_keycode_t keycode;
    std::uint16_t modifiers;
  };

  void handle(const xcb_generic_event_t* event) {
    const auto type = event->response_type & 0x7f;
    if (type == XCB_KEY_PRESS) {
      const auto* press = reinterpret_cast<const xcb_key_press_event_t*>(event);
      const auto state = static_cast<std::uint16_t>(press->state & ~ignoredState);
      for (const Grab& grab : grabs_) {
        if (grab.keycode != press->detail || (state & 0xff) != grab.modifiers) continue;
        // A repeat of a key that is still down is not a new press.
        if (!down_.insert(press->detail).second) return;
        if (pressed_) pressed_(grab.id);
        return;
      }
    } else if (type == XCB_KEY_RELEASE) {
      down_.erase(reinterpret_cast<const xcb_key_release_event_t*>(event)->detail);
    }
  }

  xcb_connection_t* connection_ = nullptr;
  xcb_window_t root_ = 0;
  xkb_context* context_ = nullptr;
  xkb_keymap* keymap_ = nullptr;
  std::unique_ptr<QSocketNotifier> notifier_;
  std::vector<Grab> grabs_;
  std::set<xcb_keycode_t> down_;
  Pressed pressed_;
};

}  // namespace

std::unique_ptr<HotKeyService> makeX11HotKeys() { return std::make_unique<X11HotKeys>(); }

}  // namespace quorbel::platform
