#include "platform/webauth/xdg_web_auth.h"

#include "platform/webauth/spawn_open.h"

namespace quorbel::platform {

bool XdgWebAuth::open(const std::string& address) { return openInBrowser(address); }

}  // namespace quorbel::platform
