#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace quorbel::platform {

// Whether a pid and executable name that a peer reported about itself (a
// PulseAudio client's `application.process.id` and
// `application.process.binary`, which nobody checked) name a live process
// of the user `uid` whose executable file has that name. Reads `procRoot`
// (a test may point it elsewhere). A process that ends mid-look does not
// hold.
bool selfReportedProcessHolds(std::int32_t pid, std::string_view binary,
                              const std::filesystem::path& procRoot = "/proc",
                              uid_t uid = ::getuid());

}  // namespace quorbel::platform
