#pragma once

#include <functional>
#include <optional>
#include <string>

#include "desktop/services/account.h"

namespace quorbel {

// The pages of the web account that the application opens.
enum class CabinetTarget { dashboard, deleteAccount };

// Opens the user's web account already signed in, through a one-time
// hand-off address from the auth server; when that cannot be had, the web
// site's login page with a return path to the wanted page. A click always
// opens a page.
class Cabinet {
 public:
  using OpenURL = std::function<void(const std::string& address)>;

  Cabinet(Account& account, platform::MainLoop& main, platform::Scheduler& worker,
          ApiClient api, OpenURL open);
  ~Cabinet();
  Cabinet(const Cabinet&) = delete;
  Cabinet& operator=(const Cabinet&) = delete;

  // On the main loop; returns at once.
  void openCabinet(CabinetTarget target);
  // The address to open, on the main loop; never fails.
  void resolve(CabinetTarget target, std::function<void(std::string)> done);

  static std::string wireTarget(CabinetTarget target);
  static std::string returnPath(CabinetTarget target);
  // The hand-off page of a reply: an https address on the web base's domain
  // (its last two labels) or a host under it, or on exactly the web base's
  // host when that is an IP address; absent otherwise.
  static std::optional<std::string> handoffURL(const std::string& body, const std::string& web);
  static std::string fallbackURL(CabinetTarget target, const std::string& web);

 private:
  void report(CabinetTarget target, const std::string& reason, int status);

  Account& account_;
  platform::MainLoop& main_;
  platform::Scheduler& worker_;
  ApiClient api_;
  OpenURL open_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace quorbel
