#pragma once

#include <filesystem>

namespace quorbel {

// The user's own folder under the system's temporary folder,
// "quorbel-<uid>", mode 0700. Made when missing; refused (std::system_error)
// when something else stands there: a link, another user's folder, or a
// folder others can enter.
std::filesystem::path privateTempFolder();

// Creates a new file, 0600, that must not exist yet and is not reached
// through a link, and answers its descriptor open for writing.
// Throws std::system_error.
int createPrivateFile(const std::filesystem::path& file);

}  // namespace quorbel
