#pragma once

#include <optional>

namespace quorbel::platform {

// Whether the session bus has an accessibility bus to hand out
// (org.a11y.Bus GetAddress answers within the timeout). Asking starts the
// bus where the desktop starts it on demand.
bool accessibilityBusAnswers(int timeoutMs);

// The user's session-wide assistive-technologies switch (org.a11y.Status
// IsEnabled, or ScreenReaderEnabled: a screen reader opens browsers to the
// bus too); absent when the bus does not say. Browsers look at it only when
// they start. Only read: it is the user's setting, never ours to flip.
std::optional<bool> accessibilityEnabled(int timeoutMs);

}  // namespace quorbel::platform
