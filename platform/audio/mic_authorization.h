#pragma once

#include <functional>

namespace quorbel::platform {

// Whether the user let this application record from the microphone.
class MicAuthorization {
 public:
  enum class Status { notDetermined, restricted, denied, authorized };

  virtual ~MicAuthorization() = default;
  virtual Status status() const = 0;
  // Asks the user when nobody asked yet; `done` gets whether access is
  // granted, on any thread.
  virtual void request(std::function<void(bool granted)> done) = 0;
};

}  // namespace quorbel::platform
