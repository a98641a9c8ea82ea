#include "platform/accessibility/atspi/a11y_trust.h"

#include <gio/gio.h>
#include <pthread.h>

#include <atomic>
#include <thread>

#include "platform/accessibility/atspi/a11y_bus.h"
#include "platform/accessibility/atspi/glib_loop_quit.h"

namespace quorbel::platform {

struct A11yBusTrust::State {
  std::atomic<bool> trusted{false};
  int timeoutMs = 250;
  std::function<void(bool)> changed;
  // The switch's two halves, as last heard; only on the trust's thread.
  bool enabled = false;
  bool screenReader = false;

  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;

  void set(bool value) {
    if (trusted.exchange(value) != value && changed) changed(value);
  }
  // A running screen reader opens applications to the bus as the switch does.
  void heard() { set(enabled || screenReader); }
  void ask() {
    switch (askAccessibilitySwitch(timeoutMs)) {
      case A11ySwitchAnswer::on:
        // Which half said it does not matter until one turns.
        enabled = true;
        screenReader = false;
        set(true);
        break;
      case A11ySwitchAnswer::off:
        enabled = screenReader = false;
        set(false);
        break;
      case A11ySwitchAnswer::silent: break;
    }
  }
};

namespace {

using State = A11yBusTrust::State;

void onProperties(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                  GVariant* parameters, gpointer data) {
  auto* state = static_cast<State*>(data);
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) return;
  GVariant* changed = g_variant_get_child_value(parameters, 1);
  gboolean value = FALSE;
  if (g_variant_lookup(changed, "IsEnabled", "b", &value) != FALSE) state->enabled = value != FALSE;
  if (g_variant_lookup(changed, "ScreenReaderEnabled", "b", &value) != FALSE) {
    state->screenReader = value != FALSE;
  }
  g_variant_unref(changed);
  // A property said changed without its value is asked for.
  const gchar** invalidated = nullptr;
  g_variant_get_child(parameters, 2, "^a&s", &invalidated);
  const bool ask = invalidated != nullptr && invalidated[0] != nullptr;
  g_free(invalidated);
  if (ask) {
    state->ask();
  } else {
    state->heard();
  }
}

// The launcher gone takes the trust with it (nothing can be read); one
// that comes is asked.
void onOwner(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
             GVariant* parameters, gpointer data) {
  auto* state = static_cast<State*>(data);
  const gchar* now = nullptr;
  g_variant_get(parameters, "(&s&s&s)", nullptr, nullptr, &now);
  if (now == nullptr || now[0] == '\0') {
    state->enabled = state->screenReader = false;
    state->set(false);
  } else {
    state->ask();
  }
}

void serve(State* state) {
  pthread_setname_np(pthread_self(), "a11y-trust");
  g_main_context_push_thread_default(state->context);
  // Signals come to the context that was the thread's default when they
  // were subscribed to.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  guint properties = 0;
  guint owner = 0;
  if (bus != nullptr) {
    properties = g_dbus_connection_signal_subscribe(
        bus, "org.a11y.Bus", "org.freedesktop.DBus.Properties", "PropertiesChanged",
        "/org/a11y/bus", "org.a11y.Status", G_DBUS_SIGNAL_FLAGS_NONE, onProperties, state, nullptr);
    owner = g_dbus_connection_signal_subscribe(
        bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
        "/org/freedesktop/DBus", "org.a11y.Bus", G_DBUS_SIGNAL_FLAGS_NONE, onOwner, state, nullptr);
    // A turn between the answer known at start and the subscriptions
    // would go unheard: asked once now.
    state->ask();
    g_main_loop_run(state->loop);
    g_dbus_connection_signal_unsubscribe(bus, properties);
    g_dbus_connection_signal_unsubscribe(bus, owner);
    g_object_unref(bus);
  }
  // Whatever the unsubscribed handlers still had queued goes with the context.
  while (g_main_context_iteration(state->context, FALSE) != FALSE) {
  }
  g_main_context_pop_thread_default(state->context);
}

}  // namespace

A11yBusTrust::A11yBusTrust(bool trusted) : A11yBusTrust(trusted, Options{}) {}

A11yBusTrust::A11yBusTrust(bool trusted, Options options)
    : options_(options), state_(std::make_shared<State>()) {
  state_->trusted.store(trusted);
  state_->enabled = trusted;
  state_->timeoutMs = options_.timeoutMs;
}

A11yBusTrust::~A11yBusTrust() {
  if (!state_->thread.joinable()) return;
  quitLoopFromInside(state_->context, state_->loop);
  state_->thread.join();
  g_main_loop_unref(state_->loop);
  g_main_context_unref(state_->context);
}

void A11yBusTrust::listen(std::function<void(bool trusted)> changed) {
  if (state_->thread.joinable()) return;
  state_->changed = std::move(changed);
  state_->context = g_main_context_new();
  state_->loop = g_main_loop_new(state_->context, FALSE);
  state_->thread = std::thread(serve, state_.get());
}

bool A11yBusTrust::current() const { return state_->trusted.load(); }

}  // namespace quorbel::platform
