#include "platform/accessibility/atspi/a11y_bus.h"

#include <gio/gio.h>

namespace quorbel::platform {
namespace {

GDBusConnection* sessionBus() {
  GError* error = nullptr;
  // g_bus_get_sync hands out one shared connection per process.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (error != nullptr) g_error_free(error);
  return bus;
}

// A failed call that tells nothing of the bus: the caller or the bus gave
// up waiting ("NoReply" is also what a peer that quits mid-call leaves; the
// next ask then finds no owner).
bool unanswered(const GError* error) {
  return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT);
}

// The reply, or null with `silent` saying whether the bus merely did not answer.
GVariant* callBus(const char* method, const char* interface, GVariant* parameters,
                  const GVariantType* reply, int timeoutMs, bool* silent = nullptr) {
  if (silent != nullptr) *silent = false;
  GDBusConnection* bus = sessionBus();
  if (bus == nullptr) {
    if (parameters != nullptr) g_variant_unref(g_variant_ref_sink(parameters));
    return nullptr;
  }
  GError* error = nullptr;
  GVariant* result = g_dbus_connection_call_sync(bus, "org.a11y.Bus", "/org/a11y/bus", interface, method,
                                                 parameters, reply, G_DBUS_CALL_FLAGS_NONE, timeoutMs,
                                                 nullptr, &error);
  if (error != nullptr) {
    if (silent != nullptr) *silent = unanswered(error);
    g_error_free(error);
  }
  g_object_unref(bus);
  return result;
}

}  // namespace

namespace {

// The address, or none with `silent` saying whether the bus merely did not answer.
std::optional<std::string> askAddress(int timeoutMs, bool* silent) {
  GVariant* reply = callBus("GetAddress", "org.a11y.Bus", nullptr, G_VARIANT_TYPE("(s)"), timeoutMs, silent);
  if (reply == nullptr) return std::nullopt;
  const gchar* address = nullptr;
  g_variant_get(reply, "(&s)", &address);
  std::optional<std::string> result;
  if (address != nullptr && address[0] != '\0') result = address;
  g_variant_unref(reply);
  return result;
}

}  // namespace

A11yBusAnswer askAccessibilityBus(int timeoutMs) {
  bool silent = false;
  if (askAddress(timeoutMs, &silent)) return A11yBusAnswer::answers;
  return silent ? A11yBusAnswer::silent : A11yBusAnswer::absent;
}

std::optional<std::string> accessibilityBusAddress(int timeoutMs) { return askAddress(timeoutMs, nullptr); }

bool accessibilityBusAnswers(int timeoutMs) { return askAccessibilityBus(timeoutMs) == A11yBusAnswer::answers; }

namespace {

// The switch, absent when the bus does not say; `silent` as for callBus.
std::optional<bool> readSwitch(int timeoutMs, bool* silent) {
  GVariant* reply = callBus("GetAll", "org.freedesktop.DBus.Properties", g_variant_new("(s)", "org.a11y.Status"),
                            G_VARIANT_TYPE("(a{sv})"), timeoutMs, silent);
  if (reply == nullptr) return std::nullopt;
  GVariant* properties = g_variant_get_child_value(reply, 0);
  std::optional<bool> enabled;
  // A running screen reader opens applications to the bus as the switch does.
  for (const char* name : {"IsEnabled", "ScreenReaderEnabled"}) {
    gboolean value = FALSE;
    if (g_variant_lookup(properties, name, "b", &value) == FALSE) continue;
    enabled = enabled.value_or(false) || value != FALSE;
  }
  g_variant_unref(properties);
  g_variant_unref(reply);
  return enabled;
}

}  // namespace

std::optional<bool> accessibilityEnabled(int timeoutMs) { return readSwitch(timeoutMs, nullptr); }

A11ySwitchAnswer askAccessibilitySwitch(int timeoutMs) {
  bool silent = false;
  const std::optional<bool> enabled = readSwitch(timeoutMs, &silent);
  if (silent) return A11ySwitchAnswer::silent;
  return enabled.value_or(false) ? A11ySwitchAnswer::on : A11ySwitchAnswer::off;
}

}  // namespace quorbel::platform
