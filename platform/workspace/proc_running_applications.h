#pragma once

#include <filesystem>
#include <memory>
#include <mutex>

#include "platform/workspace/desktop_entries.h"
#include "platform/workspace/running_applications.h"

namespace quorbel::platform {

// Running applications on a Linux desktop: each process under /proc is
// matched to its XDG desktop entry, by the systemd application scope in its
// cgroup, by GIO_LAUNCHED_DESKTOP_FILE in its environment, or by its
// executable (Exec/TryExec). The process whose parent is not of the same
// application is the regular one; its renderers and helpers are not. Desktop
// entries carry no version and Linux keeps no responsible process.
class ProcRunningApplications final : public RunningApplications {
 public:
  explicit ProcRunningApplications(std::filesystem::path procRoot = "/proc",
                                   DesktopEntryPlaces places = DesktopEntryPlaces::fromEnvironment());

  std::vector<RunningApplication> list() const override;
  std::optional<RunningApplication> application(std::int32_t pid) const override;

  // The desktop-file id named by a systemd unit of an application
  // ("app-gnome-org.mozilla.firefox-4242.scope" gives candidates
  // "gnome-org.mozilla.firefox" and "org.mozilla.firefox"), without ".desktop".
  static std::vector<std::string> scopeCandidates(std::string_view cgroupText);

 private:
  std::shared_ptr<const DesktopEntries> entries() const;
  const DesktopEntry* entryOf(const DesktopEntries& entries, std::int32_t pid) const;

  std::filesystem::path root_;
  DesktopEntryPlaces places_;
  mutable std::mutex mutex_;
  mutable std::shared_ptr<const DesktopEntries> entries_;
  mutable std::vector<std::filesystem::file_time_type> stamps_;
};

}  // namespace quorbel::platform
