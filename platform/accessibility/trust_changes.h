#pragma once

#include <functional>
#include <memory>

#include "platform/runloop/scheduler.h"

namespace quorbel::platform {

// Word that this process's accessibility trust may have changed (the
// desktop's switch turned, another service installed), for what follows
// the trust instead of asking for it again and again. A backend whose
// service cannot tell its changes is simply never heard from.
using TrustWatch = std::shared_ptr<void>;

// `changed` runs on `main` after each such word, until the watch is dropped.
TrustWatch watchAccessibilityTrust(MainLoop& main, std::function<void()> changed);

// Said by a backend, from any thread.
void accessibilityTrustMayHaveChanged();

}  // namespace quorbel::platform
