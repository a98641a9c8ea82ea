#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

namespace quorbel::platform {

// Starts `program` (looked up in PATH) with the single argument `address`,
// through posix_spawn: no shell ever sees the address. Gives the child's pid,
// or absent when it could not be started. The caller reaps the child.
std::optional<pid_t> spawnOpener(const std::string& program, const std::string& address);

// Starts `program` as spawnOpener does and reaps it on a thread of its own,
// so no opener is left a zombie. False when it could not be started.
bool spawnAndReap(const std::string& program, const std::string& address);
// The same, and `exited` gets the opener's wait status on that thread.
bool spawnAndWatch(const std::string& program, const std::string& address,
                   std::function<void(int status)> exited);

// Opens an address in the user's default browser with xdg-open and reaps the
// opener in the background. False when xdg-open could not be started.
bool openInBrowser(const std::string& address);

}  // namespace quorbel::platform
