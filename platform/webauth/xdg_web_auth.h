#pragma once

#include <memory>
#include <string>

#include "platform/webauth/web_auth.h"

namespace quorbel::platform {

// Sign-in in the user's default browser. The callback comes back through the
// custom-scheme handler (see scheme_handler.h): the handler starts a second
// copy of the application with the address, which hands it to the running
// copy, which calls `deliverCallback`. An opener that ends in failure (no
// browser to be found or started) ends the attempt with `couldNotOpen`.
class XdgWebAuth final : public WebAuthService {
 public:
  // `opener` is looked up in PATH and given the start page as its one argument.
  explicit XdgWebAuth(Scheduler& completions, std::string opener = "xdg-open");
  ~XdgWebAuth() override;

 protected:
  bool open(const std::string& address) override;

 private:
  struct Link;
  std::string opener_;
  // Lets an opener that ends after this object is gone find nothing.
  std::shared_ptr<Link> link_;
};

}  // namespace quorbel::platform
