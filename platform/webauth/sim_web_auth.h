#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/webauth/web_auth.h"

namespace quorbel::platform {

// A browser that only remembers what it was asked to open; tests answer with
// `deliverCallback` or a session's `cancel`, as the user would.
class SimWebAuth final : public WebAuthService {
 public:
  using WebAuthService::WebAuthService;

  // Makes the next starts fail to open the page.
  void setRefuseStart(bool refuse);
  std::vector<std::string> opened() const;
  // The desktop reports that no browser showed the page opened last.
  void failLastOpen();

 protected:
  bool open(const std::string& address) override;

 private:
  mutable std::mutex mutex_;
  bool refuse_ = false;
  std::vector<std::string> opened_;
};

}  // namespace quorbel::platform
