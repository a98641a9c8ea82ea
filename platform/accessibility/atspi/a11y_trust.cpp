#include "platform/accessibility/atspi/a11y_trust.h"

#include <gio/gio.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <utility>

#include "platform/accessibility/atspi/a11y_bus.h"
#include "platform/accessibility/atspi/glib_loop_quit.h"

namespace quorbel::platform {

struct A11yBusTrust::State {
  std::atomic<bool> trusted{false};
  int timeoutMs = 250;
  int firstRetryPauseMs = 500;
  int maxRetryPauseMs = 30'000;
  std::function<void(bool)> changed;
  // Only on the trust's thread from here on. The switch's two halves, as
  // last heard.
  bool enabled = false;
  bool screenReader = false;
  // Whether the launcher on the bus has said the switch since it came.
  bool launcherSaid = true;
  GSource* retry = nullptr;
  int retryPauseMs = 500;

  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;

  void set(bool value) {
    if (trusted.exchange(value) != value && changed) changed(value);
  }
  // A running screen reader opens applications to the bus as the switch does.
  void heard() { set(enabled || screenReader); }
  void ask() {
    cancelRetry();
    const A11ySwitchAnswer answer = askAccessibilitySwitch(timeoutMs);
    if (answer != A11ySwitchAnswer::silent) said();
    switch (answer) {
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
      case A11ySwitchAnswer::silent:
        if (!launcherSaid) askAgainLater();
        break;
    }
  }
  void said() {
    launcherSaid = true;
    retryPauseMs = firstRetryPauseMs;
    cancelRetry();
  }
  // A launcher that came: what stands is not its word yet.
  void came() {
    launcherSaid = false;
    retryPauseMs = firstRetryPauseMs;
    ask();
  }
  void went() {
    enabled = screenReader = false;
    launcherSaid = false;
    cancelRetry();
    set(false);
  }
  void askAgainLater() {
    retry = g_timeout_source_new(static_cast<guint>(retryPauseMs));
    g_source_set_callback(
        retry,
        [](gpointer data) {
          auto* self = static_cast<State*>(data);
          // The source is done once this returns; only the reference is ours.
          g_source_unref(std::exchange(self->retry, nullptr));
          self->ask();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(retry, context);
    retryPauseMs = std::min(retryPauseMs * 2, maxRetryPauseMs);
  }
  void cancelRetry() {
    if (retry == nullptr) return;
    g_source_destroy(retry);
    g_source_unref(std::exchange(retry, nullptr));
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
  state->said();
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
    state->went();
  } else {
    state->came();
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
    state->cancelRetry();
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
  state_->firstRetryPauseMs = state_->retryPauseMs = options_.retryPauseMs;
  state_->maxRetryPauseMs = options_.maxRetryPauseMs;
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
