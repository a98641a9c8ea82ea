#pragma once

#include "platform/webauth/web_auth.h"

namespace quorbel::platform {

// Sign-in in the user's default browser. The callback comes back through the
// custom-scheme handler (see scheme_handler.h): the handler starts a second
// copy of the application with the address, which hands it to the running
// copy, which calls `deliverCallback`.
class XdgWebAuth final : public WebAuthService {
 public:
  using WebAuthService::WebAuthService;

 protected:
  bool open(const std::string& address) override;
};

}  // namespace quorbel::platform
