#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <vector>

namespace quorbel::platform {

// The live processes of the user `uid`, other than `self`, that run the
// executable `self` runs: the same file, or one at the same path when the
// file was replaced since (an update while a copy runs). Ended processes
// waiting to be reaped do not count. Reads `procRoot` (a test may point it
// elsewhere); empty when `self`'s executable cannot be told.
std::vector<std::int32_t> otherCopies(std::int32_t self = ::getpid(),
                                      const std::filesystem::path& procRoot = "/proc",
                                      uid_t uid = ::getuid());

// The live processes of the user `uid`, other than `self`, that run this
// application from any install: the same file, one at the same path, or one
// of the same name elsewhere (a package's copy beside a copy in ~/.local).
// Which of them work on the same data as `self` is for the caller to tell.
std::vector<std::int32_t> copiesOfTheApplication(std::int32_t self = ::getpid(),
                                                 const std::filesystem::path& procRoot = "/proc",
                                                 uid_t uid = ::getuid());

// Whether another copy of this application runs beside this process.
bool anotherCopyRunning();

}  // namespace quorbel::platform
