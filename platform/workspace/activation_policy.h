#pragma once

#include <functional>

namespace quorbel::platform {

// Whether the application presents itself as a windowed program (one of
// its windows is open) or lives in the tray alone. Desktops here have no
// dock to show or hide, so the value is what the rest of the application
// and its tests look at.
enum class ActivationPolicy { accessory, regular };

class ActivationPolicyState {
 public:
  ActivationPolicy get() const { return policy_; }
  void set(ActivationPolicy policy) {
    if (policy == policy_) return;
    policy_ = policy;
    if (changed_) changed_(policy);
  }
  void onChange(std::function<void(ActivationPolicy)> changed) { changed_ = std::move(changed); }

  // The application's one value.
  static ActivationPolicyState& shared();

 private:
  ActivationPolicy policy_ = ActivationPolicy::accessory;
  std::function<void(ActivationPolicy)> changed_;
};

}  // namespace quorbel::platform
