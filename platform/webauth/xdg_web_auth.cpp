#include "platform/webauth/xdg_web_auth.h"

#include <sys/wait.h>

#include <mutex>
#include <utility>

#include "platform/webauth/spawn_open.h"

namespace quorbel::platform {

struct XdgWebAuth::Link {
  std::mutex mutex;
  XdgWebAuth* service = nullptr;
};

XdgWebAuth::XdgWebAuth(Scheduler& completions, std::string opener)
    : WebAuthService(completions), opener_(std::move(opener)), link_(std::make_shared<Link>()) {
  link_->service = this;
}

XdgWebAuth::~XdgWebAuth() {
  std::lock_guard lock(link_->mutex);
  link_->service = nullptr;
}

bool XdgWebAuth::open(const std::string& address) {
  return spawnAndWatch(opener_, address, [link = link_, address](int status) {
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
    std::lock_guard lock(link->mutex);
    if (link->service != nullptr) link->service->openFailed(address);
  });
}

}  // namespace quorbel::platform
