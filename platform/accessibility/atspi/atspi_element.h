#pragma once

// What the AT-SPI service's parts share: the lock every call on the bus is
// made under, the connection, and the element that names one object of one
// application. Private to the backend.
#include <dbus/dbus.h>

#include <atspi/atspi-constants.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/accessibility/accessibility.h"
#include "platform/accessibility/atspi/atspi_connection.h"

namespace quorbel::platform::atspi {

using SteadyClock = std::chrono::steady_clock;

// An object on the accessibility bus: its application's unique name and
// its path, on the connection of that generation.
struct ObjectRef {
  std::string bus;
  std::string path;
  std::uint64_t generation = 0;

  bool operator==(const ObjectRef&) const = default;
};

inline constexpr const char* rootPath = "/org/a11y/atspi/accessible/root";

// Every call on the bus is made under this lock, on whichever thread asks.
struct AtspiCore {
  AtspiCore(const Clock& clock, A11yConnection::Locate locate) : connection(clock, std::move(locate)) {}

  std::recursive_mutex mutex;
  A11yConnection connection;
  int timeoutMs = 250;  // one read's wait for its answers, all questions together
  // Calls that went to the bus.
  std::atomic<std::uint64_t> calls{0};
  // When the read under way must be over (see ReadScope); none between reads.
  std::optional<SteadyClock::time_point> deadline;

  // The read's deadline, or one messaging timeout from now outside a read.
  SteadyClock::time_point due() const;
  // The read under way has run out of time: nothing more of it is asked.
  bool outOfTime() const;

  // Asks and awaits the answer, by the read's deadline; takes the question.
  // Null with `error` saying why when no answer came back. A question about
  // an object seen on an earlier connection (`generation`, 0 for none) is
  // not sent: its name may be another application's now.
  DBusMessage* ask(DBusMessage* question, AXError& error, std::uint64_t generation = 0);
  // Sends without awaiting any answer; takes the question.
  void tell(DBusMessage* question, std::uint64_t generation = 0);
};

// One read: every question asked under it, on any path, shares one
// deadline, the messaging timeout from its start, so that an application
// that answers nothing holds the service (and every thread waiting for its
// lock) that long once, not once per question. Under the core's lock; a
// read opened inside another is part of the outer one.
class ReadScope {
 public:
  explicit ReadScope(AtspiCore& core) : core_(core), outer_(!core.deadline) {
    if (outer_) core_.deadline = SteadyClock::now() + std::chrono::milliseconds(core_.timeoutMs);
  }
  ~ReadScope() {
    if (outer_) core_.deadline.reset();
  }
  ReadScope(const ReadScope&) = delete;
  ReadScope& operator=(const ReadScope&) = delete;

 private:
  AtspiCore& core_;
  bool outer_;
};

enum class Kind { systemWide, application, node };

class AtspiElement final : public AXElementData {
 public:
  AtspiElement(Kind kind, std::int32_t pid, ObjectRef ref) : kind_(kind), pid_(pid), ref_(std::move(ref)) {}
  AtspiElement(const AtspiElement&) = delete;
  AtspiElement& operator=(const AtspiElement&) = delete;

  std::int32_t pid() const override { return pid_; }
  Kind kind() const { return kind_; }
  // Empty for the system-wide and by-pid elements.
  const ObjectRef& ref() const { return ref_; }

  // Under the core's lock only. An element keeps its role for life; its
  // states, name and description are kept briefly, so the reads of one walk
  // share one round trip.
  mutable std::optional<AtspiRole> role;
  mutable std::optional<std::pair<SteadyClock::time_point, std::uint64_t>> states;  // until, bits
  struct Texts {
    SteadyClock::time_point until;
    std::string name;
    std::string description;
  };
  mutable std::optional<Texts> texts;

 private:
  Kind kind_;
  std::int32_t pid_;
  ObjectRef ref_;
};

// The failure a D-Bus error name stands for.
AXError errorOfName(const char* name);

inline AXCopyResult failed(AXError error) { return AXCopyResult{error, {}}; }
inline AXCopyResult succeeded(AXValue value) { return AXCopyResult{AXError::success, std::move(value)}; }

}  // namespace quorbel::platform::atspi
