#include "platform/workspace/running_applications.h"

#include <mutex>

#include "platform/workspace/proc_running_applications.h"

namespace quorbel::platform {

namespace {

struct InstalledWorkspace {
  std::mutex mutex;
  std::vector<std::shared_ptr<const RunningApplications>> services;  // every one ever installed
  const RunningApplications* current = nullptr;
};

InstalledWorkspace& installedWorkspace() {
  static InstalledWorkspace* state = new InstalledWorkspace();  // outlives every user at exit
  return *state;
}

}  // namespace

const RunningApplications& RunningApplications::current() {
  InstalledWorkspace& state = installedWorkspace();
  std::lock_guard lock(state.mutex);
  if (state.current == nullptr) {
    state.services.push_back(std::make_shared<ProcRunningApplications>());
    state.current = state.services.back().get();
  }
  return *state.current;
}

void RunningApplications::install(std::shared_ptr<const RunningApplications> service) {
  InstalledWorkspace& state = installedWorkspace();
  std::lock_guard lock(state.mutex);
  state.current = service.get();
  state.services.push_back(std::move(service));
}

}  // namespace quorbel::platform
