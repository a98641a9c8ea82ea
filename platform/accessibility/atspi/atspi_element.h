#pragma once

// What the AT-SPI service's parts share: the lock every libatspi call is made
// under, and the element that wraps a libatspi object. Private to the backend.
#include <atspi/atspi.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/accessibility/accessibility.h"

namespace quorbel::platform::atspi {

using SteadyClock = std::chrono::steady_clock;

// Every libatspi call is made under this lock, on whichever thread asks, and
// the library's own messages are dispatched on a context only we iterate, so
// no other thread (a Qt main loop over GLib, say) ever runs its code.
struct AtspiCore {
  std::recursive_mutex mutex;
  GMainContext* context = nullptr;
  // libatspi calls that may go to the bus (some are answered from the
  // library's cache).
  std::atomic<std::uint64_t> calls{0};

  // Under the lock: runs the library's pending messages.
  void drain() const {
    while (g_main_context_iteration(context, FALSE) != FALSE) {
    }
  }
  // Counts one call that may go to the bus.
  template <class T>
  T counted(T result) {
    calls.fetch_add(1);
    return result;
  }
};

enum class Kind { systemWide, application, node };

class AtspiElement final : public AXElementData {
 public:
  AtspiElement(std::shared_ptr<AtspiCore> core, Kind kind, std::int32_t pid, AtspiAccessible* object)
      : core_(std::move(core)), kind_(kind), pid_(pid), object_(object) {}
  ~AtspiElement() override {
    if (object_ == nullptr) return;
    std::lock_guard lock(core_->mutex);
    g_object_unref(object_);
  }
  AtspiElement(const AtspiElement&) = delete;
  AtspiElement& operator=(const AtspiElement&) = delete;

  std::int32_t pid() const override { return pid_; }
  const void* identity() const override { return object_ != nullptr ? static_cast<const void*>(object_) : this; }
  Kind kind() const { return kind_; }
  AtspiAccessible* object() const { return object_; }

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
  std::shared_ptr<AtspiCore> core_;
  Kind kind_;
  std::int32_t pid_;
  AtspiAccessible* object_;  // owned reference; null for the system-wide and by-pid elements
};

// The failure a libatspi call reported; takes the error.
AXError errorOf(GError* error);

inline AXCopyResult failed(AXError error) { return AXCopyResult{error, {}}; }
inline AXCopyResult succeeded(AXValue value) { return AXCopyResult{AXError::success, std::move(value)}; }

}  // namespace quorbel::platform::atspi
