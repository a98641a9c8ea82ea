#include "platform/workspace/system_events.h"

namespace quorbel::platform {

std::unique_ptr<SystemEvents> makeQuietSystemEvents() {
  // Nothing tells this one: a machine without a login manager on its bus.
  class Quiet final : public SystemEvents {};
  return std::make_unique<Quiet>();
}

}  // namespace quorbel::platform
