#include "platform/accessibility/accessibility.h"

#include <mutex>

#include "platform/accessibility/sim/sim_accessibility.h"
#include "platform/accessibility/trust_changes.h"

namespace quorbel::platform {

std::string_view axErrorName(AXError error) {
  switch (error) {
    case AXError::success: return "success";
    case AXError::failure: return "failure";
    case AXError::illegalArgument: return "illegalArgument";
    case AXError::invalidUIElement: return "invalidUIElement";
    case AXError::cannotComplete: return "cannotComplete";
    case AXError::attributeUnsupported: return "attributeUnsupported";
    case AXError::actionUnsupported: return "actionUnsupported";
    case AXError::noValue: return "noValue";
    case AXError::apiDisabled: return "apiDisabled";
  }
  return "failure";
}

namespace {

struct Installed {
  std::mutex mutex;
  std::vector<std::shared_ptr<Accessibility>> services;  // every one ever installed
  Accessibility* current = nullptr;
};

Installed& installed() {
  static Installed* state = new Installed();  // outlives every user at exit
  return *state;
}

}  // namespace

Accessibility& Accessibility::current() {
  Installed& state = installed();
  std::lock_guard lock(state.mutex);
  if (state.current == nullptr) {
    state.services.push_back(std::make_shared<SimAccessibility>());
    state.current = state.services.back().get();
  }
  return *state.current;
}

void Accessibility::install(std::shared_ptr<Accessibility> service) {
  {
    Installed& state = installed();
    std::lock_guard lock(state.mutex);
    state.current = service.get();
    state.services.push_back(std::move(service));
  }
  accessibilityTrustMayHaveChanged();
}

}  // namespace quorbel::platform
