#include "tests/support/fake_a11y_bus.h"

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/accessibility/atspi/glib_loop_quit.h"

namespace quorbel::test {
namespace {

constexpr const char* kIntrospection =
    "<node><interface name='org.a11y.Bus'>"
    "<method name='GetAddress'><arg type='s' name='address' direction='out'/></method>"
    "</interface>"
    "<interface name='org.a11y.Status'>"
    "<property name='IsEnabled' type='b' access='readwrite'/>"
    "<property name='ScreenReaderEnabled' type='b' access='readwrite'/>"
    "</interface></node>";

}  // namespace

struct FakeA11yBus::State {
  mutable std::mutex mutex;
  std::condition_variable changed;
  bool silent = false;
  bool switchOn = true;
  std::string address = "unix:path=/nonexistent/quorbel-a11y";
  int calls = 0;
  bool ready = false;
  bool owned = false;
  std::vector<GDBusMethodInvocation*> held;  // calls left unanswered while silent

  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* bus = nullptr;  // while it owns the name
  std::thread thread;
};

namespace {

void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
            GDBusMethodInvocation* invocation, gpointer data) {
  auto* state = static_cast<FakeA11yBus::State*>(data);
  std::lock_guard lock(state->mutex);
  // With no property getter registered, GDBus hands the Properties calls on
  // the switch's interface to this handler, so they can go unanswered too.
  const bool address = g_strcmp0(method, "GetAddress") == 0;
  if (!address && g_strcmp0(method, "GetAll") != 0) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
    return;
  }
  ++state->calls;
  state->changed.notify_all();
  if (state->silent) {
    state->held.push_back(invocation);  // keeps the reference the handler was given
    return;
  }
  if (address) {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", state->address.c_str()));
    return;
  }
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&properties, "{sv}", "IsEnabled", g_variant_new_boolean(state->switchOn ? TRUE : FALSE));
  g_variant_builder_add(&properties, "{sv}", "ScreenReaderEnabled", g_variant_new_boolean(FALSE));
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(a{sv})", &properties));
}

// On the fake's own thread: joins the bus, owns the name, serves until the
// loop is quit, then leaves.
void serve(FakeA11yBus::State* state) {
  g_main_context_push_thread_default(state->context);
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  GDBusConnection* bus = nullptr;
  if (address != nullptr) {
    bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
  }
  guint object = 0;
  guint status = 0;
  bool owned = false;
  if (bus != nullptr) {
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {onCall, nullptr, nullptr, {}};
    object = g_dbus_connection_register_object(bus, "/org/a11y/bus", info->interfaces[0], &vtable, state,
                                               nullptr, nullptr);
    status = g_dbus_connection_register_object(bus, "/org/a11y/bus", info->interfaces[1], &vtable, state,
                                               nullptr, nullptr);
    g_dbus_node_info_unref(info);
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.a11y.Bus", 4u /* DBUS_NAME_FLAG_DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply != nullptr) {
      guint32 result = 0;
      g_variant_get(reply, "(u)", &result);
      owned = result == 1;  // DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER
      g_variant_unref(reply);
    }
  }
  if (error != nullptr) g_error_free(error);
  {
    std::lock_guard lock(state->mutex);
    state->owned = owned;
    state->ready = true;
    if (owned) state->bus = bus;
  }
  state->changed.notify_all();
  if (owned) g_main_loop_run(state->loop);
  if (bus != nullptr) {
    {
      std::lock_guard lock(state->mutex);
      state->bus = nullptr;
    }
    {
      std::lock_guard lock(state->mutex);
      for (auto* invocation : state->held) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "gone");
      }
      state->held.clear();
    }
    if (object != 0) g_dbus_connection_unregister_object(bus, object);
    if (status != 0) g_dbus_connection_unregister_object(bus, status);
    // Given up and answered before the connection closes, so that a caller
    // asking right after finds no owner rather than a launcher leaving.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
        g_variant_new("(s)", "org.a11y.Bus"), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        nullptr);
    if (reply != nullptr) g_variant_unref(reply);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }
  g_main_context_pop_thread_default(state->context);
}

}  // namespace

FakeA11yBus::FakeA11yBus() : state_(std::make_shared<State>()) {}
FakeA11yBus::~FakeA11yBus() { stop(); }

bool FakeA11yBus::start() {
  stop();
  state_->ready = false;
  state_->context = g_main_context_new();
  state_->loop = g_main_loop_new(state_->context, FALSE);
  state_->thread = std::thread(serve, state_.get());
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [&] { return state_->ready; });
  return state_->owned;
}

void FakeA11yBus::stop() {
  if (!state_->thread.joinable()) return;
  platform::quitLoopFromInside(state_->context, state_->loop);
  state_->thread.join();
  g_main_loop_unref(state_->loop);
  g_main_context_unref(state_->context);
  state_->loop = nullptr;
  state_->context = nullptr;
}

void FakeA11yBus::setSilent(bool silent) {
  std::lock_guard lock(state_->mutex);
  state_->silent = silent;
}

void FakeA11yBus::setAddress(const std::string& address) {
  std::lock_guard lock(state_->mutex);
  state_->address = address;
}

void FakeA11yBus::setSwitch(bool on) {
  std::lock_guard lock(state_->mutex);
  state_->switchOn = on;
  // Said as the desktop's launcher says it, whether it answers calls or not.
  if (state_->bus != nullptr) {
    g_dbus_connection_emit_signal(
        state_->bus, nullptr, "/org/a11y/bus", "org.freedesktop.DBus.Properties", "PropertiesChanged",
        g_variant_new_parsed("('org.a11y.Status', {'IsEnabled': <%b>}, @as [])", on ? TRUE : FALSE),
        nullptr);
  }
}

int FakeA11yBus::calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->calls;
}

bool FakeA11yBus::waitForCalls(int count) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, std::chrono::seconds(5), [&] { return state_->calls >= count; });
}

}  // namespace quorbel::test
