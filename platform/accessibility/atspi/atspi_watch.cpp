#include "platform/accessibility/atspi/atspi_watch.h"

#include "platform/accessibility/atspi/atspi_messages.h"

namespace quorbel::platform::atspi {

namespace {

// The two questions waking asks of one application, through libatspi.
class AtspiWakeQuestions final : public BrowserWaker::Questions {
 public:
  AtspiWakeQuestions(AtspiCore& core, AtspiAccessible* app) : core_(core), app_(app) {}

  std::optional<std::string> toolkit() override {
    gchar* toolkit = core_.counted(atspi_accessible_get_toolkit_name(app_, nullptr));
    if (toolkit == nullptr) return std::nullopt;
    std::string name = toolkit;
    g_free(toolkit);
    return name;
  }

  // The answer does not matter, so it is not waited for: the browser
  // builds its tree before it answers, a quarter of a second and more on
  // a busy machine, and a read (or this watch) would hold the service
  // that long for nothing.
  void wake() override {
    const AtspiApplication* owner = app_->parent.app;
    DBusMessage* ask = questionTo(app_, "org.a11y.atspi.Accessible", "GetAttributes");
    if (ask != nullptr && owner->bus != nullptr) {
      dbus_message_set_no_reply(ask, TRUE);
      core_.counted(dbus_connection_send(owner->bus, ask, nullptr));
      dbus_connection_flush(owner->bus);
    } else {
      GHashTable* attributes = core_.counted(atspi_accessible_get_attributes(app_, nullptr));
      if (attributes != nullptr) g_hash_table_unref(attributes);
    }
    if (ask != nullptr) dbus_message_unref(ask);
  }

 private:
  AtspiCore& core_;
  AtspiAccessible* app_;
};

}  // namespace

AtspiWatch::AtspiWatch(std::shared_ptr<AtspiCore> core, const AtspiOptions& options, std::function<bool()> trusted,
                       const Clock& clock)
    : core_(std::move(core)), options_(options), trusted_(std::move(trusted)), waker_(clock) {}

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
    if (owner != nullptr && owner->bus_name != nullptr && waker_.due(owner->bus_name) &&
        !notBrowsers_.contains(owner->bus_name)) {
      // The pid comes from the bus itself: no question to the application.
      const guint pid = core_->counted(atspi_accessible_get_process_id(child, nullptr));
      if (pid > 0 && options_.watchForBrowsers(static_cast<std::int32_t>(pid))) {
        wake(child);
      } else if (pid > 0) {
        if (notBrowsers_.size() >= 1024) notBrowsers_.clear();
        notBrowsers_.insert(owner->bus_name);
      }
    }
    g_object_unref(child);
  }
  g_object_unref(desktop);
}

// A Chromium-family browser joins the bus with its windows' frames only;
// it builds the tab tree once an assistive technology shows interest, and
// a client asking for an object's attributes is what switches that on (a
// screen reader does it at once). So the first sight of such a browser
// asks for its application's attributes, once per running instance.
void AtspiWatch::wake(AtspiAccessible* app) {
  if (!options_.wakeBrowsers) return;
  const AtspiApplication* owner = app->parent.app;
  if (owner == nullptr || owner->bus_name == nullptr) return;
  AtspiWakeQuestions questions(*core_, app);
  if (waker_.offer(owner->bus_name, questions)) wakes_.fetch_add(1);
}

}  // namespace quorbel::platform::atspi
