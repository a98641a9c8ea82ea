#include "platform/accessibility/atspi/atspi_watch.h"

#include "platform/accessibility/atspi/atspi_messages.h"

namespace quorbel::platform::atspi {

AtspiWatch::AtspiWatch(std::shared_ptr<AtspiCore> core, const AtspiOptions& options, std::function<bool()> trusted)
    : core_(std::move(core)), options_(options), trusted_(std::move(trusted)) {}

void AtspiWatch::start() {
  if (!options_.wakeBrowsers || !options_.watchForBrowsers) return;
  queue_ = std::make_unique<ThreadQueue>("atspi-watch");
  // The queue is the last member: it stops before anything the task uses.
  timer_ = queue_->repeating(1.0, [this] { sweep(); });
  queue_->post([this] { sweep(); });
}

void AtspiWatch::stop() {
  timer_.cancel();
  queue_.reset();
}

// The desktop's applications that joined since the last look: each new
// one that is a browser is switched on at once.
void AtspiWatch::sweep() {
  if (!trusted_()) return;  // with the switch off no browser joins
  std::lock_guard lock(core_->mutex);
  core_->drain();
  AtspiAccessible* desktop = atspi_get_desktop(0);
  if (desktop == nullptr) return;
  const gint count = core_->counted(atspi_accessible_get_child_count(desktop, nullptr));
  for (gint i = 0; i < count && i < 512; ++i) {
    AtspiAccessible* child = core_->counted(atspi_accessible_get_child_at_index(desktop, i, nullptr));
    if (child == nullptr) continue;
    const AtspiApplication* owner = child->parent.app;
    if (owner != nullptr && owner->bus_name != nullptr && !woken_.contains(owner->bus_name) &&
        seen_.insert(owner->bus_name).second) {
      if (seen_.size() > 1024) seen_ = {owner->bus_name};
      const guint pid = core_->counted(atspi_accessible_get_process_id(child, nullptr));
      if (pid > 0 && options_.watchForBrowsers(static_cast<std::int32_t>(pid))) wake(child);
    }
    g_object_unref(child);
  }
  g_object_unref(desktop);
}

// A Chromium-family browser joins the bus with its windows' frames only;
// it builds the tab tree once an assistive technology shows interest, and
// a client asking for an object's attributes is what switches that on (a
// screen reader does it at once). So the first sight of such a browser
// asks for its application's attributes, once per running instance: its
// connection's unique name is never handed out again, so a browser
// started anew, even under the same pid, is asked again, and one looked
// up again after a failed call is not.
void AtspiWatch::wake(AtspiAccessible* app) {
  if (!options_.wakeBrowsers) return;
  const AtspiApplication* owner = app->parent.app;
  if (owner == nullptr || owner->bus_name == nullptr) return;
  if (!woken_.insert(owner->bus_name).second) return;
  if (woken_.size() > 1024) woken_ = {owner->bus_name};  // a long life of many browser starts
  gchar* toolkit = core_->counted(atspi_accessible_get_toolkit_name(app, nullptr));
  const bool chromium = toolkit != nullptr && g_ascii_strcasecmp(toolkit, "Chromium") == 0;
  g_free(toolkit);
  if (!chromium) return;
  // The answer does not matter, so it is not waited for: the browser
  // builds its tree before it answers, a quarter of a second and more on
  // a busy machine, and a read (or this watch) would hold the service
  // that long for nothing.
  DBusMessage* ask = questionTo(app, "org.a11y.atspi.Accessible", "GetAttributes");
  if (ask != nullptr && owner->bus != nullptr) {
    dbus_message_set_no_reply(ask, TRUE);
    core_->counted(dbus_connection_send(owner->bus, ask, nullptr));
    dbus_connection_flush(owner->bus);
  } else {
    GHashTable* attributes = core_->counted(atspi_accessible_get_attributes(app, nullptr));
    if (attributes != nullptr) g_hash_table_unref(attributes);
  }
  if (ask != nullptr) dbus_message_unref(ask);
  wakes_.fetch_add(1);
}

}  // namespace quorbel::platform::atspi
