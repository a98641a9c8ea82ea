#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include <dbus/dbus.h>
#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QObject>
#include <QSocketNotifier>

#include "platform/runloop/scheduler.h"
#include "platform/statusitem/main_loop_bus.h"
#include "platform/statusitem/tray_host_watch.h"

namespace quorbel::platform {
namespace {

constexpr const char* kHostWatcherService = "org.kde.StatusNotifierWatcher";
constexpr const char* kHostWatcherPath = "/StatusNotifierWatcher";
// How long the watcher's first answer is waited for. A watcher that has
// not answered by then is not known either way (a loaded login holds a
// panel for seconds): it is asked again after a pause, and each later
// question is given twice as long and twice the pause, up to the caps.
constexpr double kFirstAnswerSeconds = 2.0;
constexpr double kLongestAnswerSeconds = 30.0;
constexpr double kFirstPauseSeconds = 1.0;
constexpr double kLongestPauseSeconds = 60.0;

// The owner of the X11 tray selection of one screen. A tray that starts
// announces itself with a MANAGER message to the root window; one that ends
// destroys the window that owned the selection. Both arrive on a connection
// of our own, woken by its socket only when the X server writes.
class EmbeddedTrayWatch {
 public:
  explicit EmbeddedTrayWatch(std::function<void()> changed) : changed_(std::move(changed)) {
    int screenNumber = 0;
    connection_ = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(connection_) != 0) {
      xcb_disconnect(connection_);
      connection_ = nullptr;
      return;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection_));
    for (int i = 0; i < screenNumber && it.rem > 0; ++i) xcb_screen_next(&it);
    root_ = it.data->root;
    selection_ = atom("_NET_SYSTEM_TRAY_S" + std::to_string(screenNumber));
    manager_ = atom("MANAGER");
    const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(connection_, root_, XCB_CW_EVENT_MASK, &mask);
    readOwner();
    notifier_ = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(connection_), QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] { drain(); });
  }

  ~EmbeddedTrayWatch() {
    notifier_.reset();
    if (connection_ != nullptr) xcb_disconnect(connection_);
  }

  bool present() const { return owner_ != XCB_NONE; }

 private:
  xcb_atom_t atom(const std::string& name) {
    auto* reply = xcb_intern_atom_reply(
        connection_, xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(name.size()), name.c_str()),
        nullptr);
    const xcb_atom_t found = reply != nullptr ? reply->atom : XCB_NONE;
    std::free(reply);
    return found;
  }

  void readOwner() {
    auto* reply = xcb_get_selection_owner_reply(connection_, xcb_get_selection_owner(connection_, selection_),
                                                nullptr);
    owner_ = reply != nullptr ? reply->owner : XCB_NONE;
    std::free(reply);
    if (owner_ != XCB_NONE) {
      // Its end is told by the destruction of this window.
      const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
      xcb_change_window_attributes(connection_, owner_, XCB_CW_EVENT_MASK, &mask);
    }
    xcb_flush(connection_);
  }

  void drain() {
    bool again = false;
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
      const auto type = static_cast<std::uint8_t>(event->response_type & 0x7f);
      if (type == XCB_CLIENT_MESSAGE) {
        const auto* message = reinterpret_cast<xcb_client_message_event_t*>(event);
        again = again || (message->type == manager_ && message->data.data32[1] == selection_);
      } else if (type == XCB_DESTROY_NOTIFY) {
        again = again || reinterpret_cast<xcb_destroy_notify_event_t*>(event)->window == owner_;
      }
      std::free(event);
    }
    if (xcb_connection_has_error(connection_) != 0) {
      // The X server went away: no tray of it is left.
      notifier_->setEnabled(false);
      const bool was = present();
      owner_ = XCB_NONE;
      if (was) changed_();
      return;
    }
    if (!again) return;
    const bool was = present();
    readOwner();
    if (was != present()) changed_();
  }

  std::function<void()> changed_;
  xcb_connection_t* connection_ = nullptr;
  xcb_window_t root_ = XCB_NONE;
  xcb_atom_t selection_ = XCB_NONE;
  xcb_atom_t manager_ = XCB_NONE;
  xcb_window_t owner_ = XCB_NONE;
  std::unique_ptr<QSocketNotifier> notifier_;
};

class DesktopTrayHostWatch final : public TrayHostWatch {
 public:
  explicit DesktopTrayHostWatch(MainLoop& main) : main_(main) {
    // Embedded icons are X11 windows: they count only where ours are.
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
      embedded_ = std::make_unique<EmbeddedTrayWatch>([this] { report(); });
    }
    if (!bus_.isConnected()) {
      settled_ = true;
      return;
    }
    bus_.onSignal([this](DBusMessage* message) { signal(message); });
    dbus_bus_add_match(bus_.connection(),
                       "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                       "member='NameOwnerChanged',arg0='org.kde.StatusNotifierWatcher'",
                       nullptr);
    dbus_bus_add_match(bus_.connection(), "type='signal',interface='org.kde.StatusNotifierWatcher'", nullptr);
    askWatcher();
  }

  ~DesktopTrayHostWatch() override {
    dropPending();
    again_.cancel();
  }

  TrayHosts hosts() const override {
    return {statusNotifierHost_, embedded_ != nullptr && embedded_->present()};
  }
  bool settled() const override { return settled_; }
  void setChanged(std::function<void()> changed) override { changed_ = std::move(changed); }

 private:
  void report() {
    // The first answer reports whatever the tray selection says by then.
    if (!settled_) return;
    const TrayHosts now = hosts();
    if (now == lastReported_) return;
    lastReported_ = now;
    if (changed_) changed_();
  }

  void signal(DBusMessage* message) {
    const char* member = dbus_message_get_member(message);
    const char* interface = dbus_message_get_interface(message);
    if (member == nullptr || interface == nullptr) return;
    const bool ownerChanged =
        std::strcmp(interface, DBUS_INTERFACE_DBUS) == 0 && std::strcmp(member, "NameOwnerChanged") == 0;
    const bool hostChanged = std::strcmp(interface, kHostWatcherService) == 0 &&
                             (std::strcmp(member, "StatusNotifierHostRegistered") == 0 ||
                              std::strcmp(member, "StatusNotifierHostUnregistered") == 0);
    if (ownerChanged || hostChanged) askWatcher();
  }

  // IsStatusNotifierHostRegistered, read anew; a watcher that is gone
  // answers with an error, which is no host. The wait is the loop's, not
  // libdbus's, so that it runs on the application's clock.
  void askWatcher() {
    dropPending();
    again_.cancel();
    DBusMessage* call = dbus_message_new_method_call(kHostWatcherService, kHostWatcherPath,
                                                     "org.freedesktop.DBus.Properties", "Get");
    const char* interface = kHostWatcherService;
    const char* property = "IsStatusNotifierHostRegistered";
    dbus_message_append_args(call, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &property, DBUS_TYPE_INVALID);
    const bool sent =
        dbus_connection_send_with_reply(bus_.connection(), call, &pending_, DBUS_TIMEOUT_INFINITE);
    dbus_message_unref(call);
    if (!sent || pending_ == nullptr) {
      answered(false);
      return;
    }
    dbus_pending_call_set_notify(
        pending_, [](DBusPendingCall* done, void* self) { static_cast<DesktopTrayHostWatch*>(self)->replied(done); },
        this, nullptr);
    const double wait = std::min(kFirstAnswerSeconds * (1 << std::min(slowAnswers_, 8)), kLongestAnswerSeconds);
    timeout_ = main_.after(wait, [this] { timedOut(); });
  }

  // What was known stays known, and the first answer stays ahead: the
  // shell takes "no host" to open a window and tell the user for good.
  void timedOut() {
    if (pending_ == nullptr) return;
    dropPending();
    const double pause = std::min(kFirstPauseSeconds * (1 << std::min(slowAnswers_, 8)), kLongestPauseSeconds);
    ++slowAnswers_;
    again_ = main_.after(pause, [this] { askWatcher(); });
  }

  void replied(DBusPendingCall* call) {
    DBusMessage* reply = dbus_pending_call_steal_reply(call);
    bool registered = false;
    DBusMessageIter it;
    if (reply != nullptr && dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_METHOD_RETURN &&
        dbus_message_iter_init(reply, &it) && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_VARIANT) {
      DBusMessageIter value;
      dbus_message_iter_recurse(&it, &value);
      if (dbus_message_iter_get_arg_type(&value) == DBUS_TYPE_BOOLEAN) {
        dbus_bool_t flag = FALSE;
        dbus_message_iter_get_basic(&value, &flag);
        registered = flag != FALSE;
      }
    }
    if (reply != nullptr) dbus_message_unref(reply);
    dbus_pending_call_unref(pending_);
    pending_ = nullptr;
    timeout_.cancel();
    slowAnswers_ = 0;
    answered(registered);
  }

  void answered(bool registered) {
    statusNotifierHost_ = registered;
    const bool first = !settled_;
    settled_ = true;
    if (first) {
      lastReported_ = hosts();
      if (changed_) changed_();
      return;
    }
    report();
  }

  void dropPending() {
    timeout_.cancel();
    if (pending_ == nullptr) return;
    dbus_pending_call_cancel(pending_);
    dbus_pending_call_unref(pending_);
    pending_ = nullptr;
  }

  MainLoop& main_;
  MainLoopBus bus_;
  std::unique_ptr<EmbeddedTrayWatch> embedded_;
  DBusPendingCall* pending_ = nullptr;
  TimerHandle timeout_;  // the question's
  TimerHandle again_;    // the next question's, after one not answered in time
  int slowAnswers_ = 0;  // questions in a row not answered in time
  bool statusNotifierHost_ = false;
  bool settled_ = false;
  TrayHosts lastReported_;
  std::function<void()> changed_;
};

}  // namespace

std::unique_ptr<TrayHostWatch> makeDesktopTrayHostWatch(MainLoop& main) {
  return std::make_unique<DesktopTrayHostWatch>(main);
}

}  // namespace quorbel::platform
