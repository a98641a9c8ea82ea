#pragma once

#include <optional>
#include <string>

namespace quorbel::platform {

// What the session bus said when asked for the accessibility bus.
enum class A11yBusAnswer {
  answers,  // it gave an address
  absent,   // nobody owns org.a11y.Bus, it refused, or it gave no address
  silent,   // no answer within the timeout: a busy or hung bus says nothing either way
};

// Asks org.a11y.Bus GetAddress. Asking starts the bus where the desktop
// starts it on demand.
A11yBusAnswer askAccessibilityBus(int timeoutMs);

// The accessibility bus's address, as the session bus hands it out; none
// when it does not within the timeout.
std::optional<std::string> accessibilityBusAddress(int timeoutMs);

// Whether the session bus has an accessibility bus to hand out within the
// timeout.
bool accessibilityBusAnswers(int timeoutMs);

// What the bus said of the user's assistive-technologies switch.
enum class A11ySwitchAnswer {
  on,
  off,     // off, or no accessibility bus to say it: nothing can be read either way
  silent,  // no answer within the timeout
};
A11ySwitchAnswer askAccessibilitySwitch(int timeoutMs);

// The user's session-wide assistive-technologies switch (org.a11y.Status
// IsEnabled, or ScreenReaderEnabled: a screen reader opens browsers to the
// bus too); absent when the bus does not say. Browsers look at it only when
// they start. Only read: it is the user's setting, never ours to flip.
std::optional<bool> accessibilityEnabled(int timeoutMs);

}  // namespace quorbel::platform
