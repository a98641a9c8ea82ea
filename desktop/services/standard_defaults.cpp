#include "desktop/services/standard_defaults.h"

#include <mutex>
#include <vector>

#include "platform/defaults/json_file_defaults.h"

namespace quorbel {

namespace {
std::mutex g_mutex;
std::shared_ptr<platform::UserDefaults> g_defaults;
// Callers may hold a reference across a replacement; the old object stays.
std::vector<std::shared_ptr<platform::UserDefaults>> g_retired;
}  // namespace

platform::UserDefaults& standardDefaults() {
  std::lock_guard lock(g_mutex);
  if (!g_defaults) {
    g_defaults = std::make_shared<platform::JsonFileDefaults>(
        platform::JsonFileDefaults::defaultPath());
  }
  return *g_defaults;
}

void useStandardDefaults(std::shared_ptr<platform::UserDefaults> defaults) {
  std::lock_guard lock(g_mutex);
  if (g_defaults) g_retired.push_back(g_defaults);
  g_defaults = std::move(defaults);
}

}  // namespace quorbel
