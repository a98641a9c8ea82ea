#include "platform/workspace/activation_policy.h"

namespace quorbel::platform {

ActivationPolicyState& ActivationPolicyState::shared() {
  static ActivationPolicyState state;
  return state;
}

}  // namespace quorbel::platform
