#include "platform/process/process_claim.h"

#include "platform/process/proc_process_info.h"

namespace quorbel::platform {

bool selfReportedProcessHolds(std::int32_t pid, std::string_view binary,
                              const std::filesystem::path& procRoot, uid_t uid) {
  if (pid <= 0 || binary.empty()) return false;
  const ProcProcessInfo info(procRoot);
  const auto owner = info.realUid(pid);
  if (!owner || *owner != uid) return false;
  const ExecutablePath exe = info.executablePath(pid);
  if (!exe.ok()) return false;
  return std::filesystem::path(exe.path).filename() == binary;
}

}  // namespace quorbel::platform
