#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace quorbel::platform {

// A process's executable file, or why it could not be told.
struct ExecutablePath {
  std::string path;  // empty on failure
  int error = 0;     // errno of the failure; ESRCH when the process is gone
  // The file it was started from is no longer there under `path` (replaced
  // by an update while it runs, or removed).
  bool replaced = false;

  bool ok() const { return error == 0 && !path.empty(); }
};

// Facts about other processes. Nothing throws: a process that ends
// mid-lookup gives absent facts. Safe from any thread.
class ProcessInfo {
 public:
  virtual ~ProcessInfo() = default;

  virtual ExecutablePath executablePath(std::int32_t pid) const = 0;
  virtual std::optional<std::int32_t> parentPid(std::int32_t pid) const = 0;
  // The process the system holds responsible for this one (a helper's
  // application); absent where the system does not keep that relation.
  virtual std::optional<std::int32_t> responsiblePid(std::int32_t pid) const = 0;

  // The service chosen at start; the system's own until one is installed.
  static const ProcessInfo& current();
  static void install(std::shared_ptr<const ProcessInfo> service);
};

}  // namespace quorbel::platform
