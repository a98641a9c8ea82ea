#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorbel::platform {

// One application the desktop counts as running.
struct RunningApplication {
  std::int32_t pid = 0;
  std::string bundleID;       // the application's identifier (a desktop-file id on Linux)
  std::string localizedName;  // the name shown to the user, in the user's language
  // The process the user sees as the application (with windows of its own),
  // not one of its helpers.
  bool regular = false;
  std::string version;  // the short version; empty when the desktop does not say

  bool operator==(const RunningApplication&) const = default;
};

// The desktop's view of running applications. Each call reads afresh; a
// process that ends meanwhile is simply absent. Safe from any thread.
class RunningApplications {
 public:
  virtual ~RunningApplications() = default;

  virtual std::vector<RunningApplication> list() const = 0;
  // The application with that pid, from a fresh lookup of that one process.
  virtual std::optional<RunningApplication> application(std::int32_t pid) const = 0;

  // The service chosen at start; the desktop's own until one is installed.
  static const RunningApplications& current();
  // Installs the service for the rest of the process; earlier ones stay alive.
  static void install(std::shared_ptr<const RunningApplications> service);
};

}  // namespace quorbel::platform
