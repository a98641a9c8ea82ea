#include "platform/accessibility/atspi/atspi_watch.h"

#include <algorithm>

#include "platform/accessibility/atspi/atspi_messages.h"

namespace quorbel::platform::atspi {
namespace {

// The two questions waking asks of one application.
class AtspiWakeQuestions final : public BrowserWaker::Questions {
 public:
  AtspiWakeQuestions(AtspiCore& core, const ObjectRef& app) : core_(core), app_(app) {}

  std::optional<std::string> toolkit() override {
    AXError error = AXError::success;
    DBusMessage* answer =
        core_.ask(propertyOf(app_, "org.a11y.atspi.Application", "ToolkitName"), error, app_.generation);
    std::optional<std::string> name = textAnswer(answer, 256);
    if (answer != nullptr) dbus_message_unref(answer);
    return name;
  }

  // The answer does not matter, so it is not waited for: the browser
  // builds its tree before it answers, a quarter of a second and more on
  // a busy machine, and a read (or this watch) would hold the service
  // that long for nothing.
  void wake() override { core_.tell(questionTo(app_, accessibleInterface, "GetAttributes"), app_.generation); }

 private:
  AtspiCore& core_;
  const ObjectRef& app_;
};

// A bus that could not be joined is looked for again after this long at
// first (the connection's own pause between tries), doubled up to the
// sweep's interval.
constexpr double firstLookAgain = 1.0;

// An application's connection name is never handed out again by one bus,
// but a bus started anew hands the same names out again.
std::string instanceOf(const ObjectRef& app) { return std::to_string(app.generation) + app.bus; }

}  // namespace

AtspiWatch::AtspiWatch(std::shared_ptr<AtspiCore> core, const AtspiOptions& options, std::function<bool()> trusted,
                       const Clock& clock)
    : core_(std::move(core)), options_(options), trusted_(std::move(trusted)), waker_(clock) {}

namespace {

// A task of the watch's that runs only while the watch is there.
std::function<void()> whileThere(const std::shared_ptr<AtspiWatch*>& self,
                                 void (AtspiWatch::*task)()) {
  return [weak = std::weak_ptr<AtspiWatch*>(self), task] {
    if (auto watch = weak.lock()) ((**watch).*task)();
  };
}

}  // namespace

void AtspiWatch::start() {
  if (!options_.wakeBrowsers || !options_.watchForBrowsers) return;
  // The queue is the last member: it stops before anything the task uses.
  queue_ = options_.watchQueue ? options_.watchQueue : std::make_shared<ThreadQueue>("atspi-watch");
  joins_ = std::make_unique<RegistrySignals>([this](const std::vector<std::string>&) { joined(); });
  queue_->post(whileThere(self_, &AtspiWatch::resume));
}

void AtspiWatch::joined() {
  if (stopping_.load() || lookQueued_.exchange(true)) return;
  std::lock_guard lock(timerMutex_);
  if (queue_) queue_->post(whileThere(self_, &AtspiWatch::sweep));
}

void AtspiWatch::stop() {
  stopping_.store(true);
  {
    std::lock_guard lock(timerMutex_);
    timer_.cancel();
    again_.cancel();
  }
  // The listener first: it posts to the queue.
  if (joins_) joins_->stop();
  // A queue of our own ends here, after a look in progress; the tasks left
  // on one we were given find the watch gone.
  queue_.reset();
  self_.reset();
}

void AtspiWatch::switchTurned(bool on) {
  std::lock_guard lock(timerMutex_);
  if (!queue_ || stopping_.load()) return;
  queue_->post(whileThere(self_, on ? &AtspiWatch::resume : &AtspiWatch::pause));
}

void AtspiWatch::resume() {
  if (!trusted_()) return;
  {
    // Under the lock the stop takes before it lets the queue go.
    std::lock_guard lock(timerMutex_);
    if (stopping_.load() || (timer_.isValid() && !timer_.isCancelled())) return;
    timer_ = queue_->repeating(options_.watchSweepSeconds, whileThere(self_, &AtspiWatch::sweep));
  }
  {
    // The switch heard on again is also how a launcher started anew shows:
    // its bus is joined on this look, not a pause later, so that what asks
    // for the trust meanwhile does not find the bus away.
    std::lock_guard lock(core_->mutex);
    core_->connection.lookAgainNow();
  }
  sweep();
}

void AtspiWatch::pause() {
  std::lock_guard lock(timerMutex_);
  timer_.cancel();
  again_.cancel();
}

void AtspiWatch::lookAgainSoon() {
  std::lock_guard lock(timerMutex_);
  if (stopping_.load() || !queue_) return;
  again_.cancel();
  againPause_ = againPause_ > 0 ? std::min(againPause_ * 2, options_.watchSweepSeconds) : firstLookAgain;
  again_ = queue_->after(againPause_, whileThere(self_, &AtspiWatch::sweep));
}

// The desktop's applications that joined since the last look: each new
// one that is a browser is switched on at once. A look also finds the bus
// again when it went away and came back.
void AtspiWatch::sweep() {
  lookQueued_.store(false);
  if (!trusted_()) {  // with the switch off no browser joins
    pause();
    return;
  }
  // A launcher started anew under a loaded session may not let its bus be
  // joined within one read's time: the browsers that join it meanwhile are
  // only found once it is, and until then nothing can be read at all.
  if (look()) {
    againPause_ = 0;
  } else {
    lookAgainSoon();
  }
}

bool AtspiWatch::look() {
  std::lock_guard lock(core_->mutex);
  // A quit waits for a look in progress: one that had to wait for a read is not started.
  if (stopping_.load()) return true;
  // The whole look is one read: a browser that does not answer costs it
  // one messaging timeout, not one per question.
  ReadScope oneRead(*core_);
  if (core_->connection.current(core_->due()) == nullptr) return false;
  const std::uint64_t generation = core_->connection.generation();
  if (joins_) joins_->follow(core_->connection.address(), generation);
  const ObjectRef desktop{"org.a11y.atspi.Registry", rootPath, generation};
  AXError error = AXError::success;
  DBusMessage* listed = core_->ask(questionTo(desktop, accessibleInterface, "GetChildren"), error, generation);
  const std::optional<std::vector<ObjectRef>> apps = objectsAnswer(listed, generation);
  if (listed != nullptr) dbus_message_unref(listed);
  if (!apps) return true;
  for (std::size_t i = 0; i < apps->size() && i < 512; ++i) {
    if (core_->outOfTime() || stopping_.load()) return true;  // the rest on a later look
    const ObjectRef& app = (*apps)[i];
    const std::string instance = instanceOf(app);
    if (!waker_.due(instance) || notBrowsers_.contains(instance)) continue;
    // The pid comes from the bus itself: no question to the application.
    DBusMessage* owner = core_->ask(pidQuestion(app.bus), error);
    const std::int64_t pid = numberAnswer(owner).value_or(0);
    if (owner != nullptr) dbus_message_unref(owner);
    if (pid > 0 && options_.watchForBrowsers(static_cast<std::int32_t>(pid))) {
      wake(app);
    } else if (pid > 0) {
      if (notBrowsers_.size() >= 1024) notBrowsers_.clear();
      notBrowsers_.insert(instance);
    }
  }
  return true;
}

// A Chromium-family browser joins the bus with its windows' frames only;
// it builds the tab tree once an assistive technology shows interest, and
// a client asking for an object's attributes is what switches that on (a
// screen reader does it at once). So the first sight of such a browser
// asks for its application's attributes, once per running instance.
void AtspiWatch::wake(const ObjectRef& app) {
  if (!options_.wakeBrowsers || app.bus.empty()) return;
  AtspiWakeQuestions questions(*core_, app);
  if (waker_.offer(instanceOf(app), questions)) wakes_.fetch_add(1);
}

}  // namespace quorbel::platform::atspi
