#pragma once

#include <filesystem>

namespace quorbel {

// The user's own folder under the system's temporary folder,
// "quorbel-<uid>", mode 0700, made when missing. When something else stands
// there (a link, another user's folder, a folder others can enter) it is left
// alone and "quorbel/tmp" in the session's runtime folder, else in the
// application's data folder, is used instead, so another user cannot stop
// the uploads. Throws std::system_error when none of them is private.
std::filesystem::path privateTempFolder();

// Creates a new file, 0600, that must not exist yet and is not reached
// through a link, and answers its descriptor open for writing.
// Throws std::system_error.
int createPrivateFile(const std::filesystem::path& file);

}  // namespace quorbel
