#include "platform/process/process_info.h"

#include <mutex>
#include <vector>

#include "platform/process/proc_process_info.h"

namespace quorbel::platform {

namespace {

struct InstalledProcessInfo {
  std::mutex mutex;
  std::vector<std::shared_ptr<const ProcessInfo>> services;  // every one ever installed
  const ProcessInfo* current = nullptr;
};

InstalledProcessInfo& installedProcessInfo() {
  static InstalledProcessInfo* state = new InstalledProcessInfo();  // outlives every user at exit
  return *state;
}

}  // namespace

const ProcessInfo& ProcessInfo::current() {
  InstalledProcessInfo& state = installedProcessInfo();
  std::lock_guard lock(state.mutex);
  if (state.current == nullptr) {
    state.services.push_back(std::make_shared<ProcProcessInfo>());
    state.current = state.services.back().get();
  }
  return *state.current;
}

void ProcessInfo::install(std::shared_ptr<const ProcessInfo> service) {
  InstalledProcessInfo& state = installedProcessInfo();
  std::lock_guard lock(state.mutex);
  state.current = service.get();
  state.services.push_back(std::move(service));
}

}  // namespace quorbel::platform
