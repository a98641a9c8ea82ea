#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/workspace/xdg_folders.h"

namespace quorbel::platform {

// The entry a copy that is not installed writes for itself.
inline constexpr const char* kSchemeHandlerEntry = "quorbel-url-handler.desktop";

// The text of a desktop entry that starts `executable` with the address of
// an `x-scheme-handler/<scheme>` link as its one argument. Absent when the
// path cannot be written into an entry (a line break in it).
std::optional<std::string> schemeHandlerEntry(const std::string& executable,
                                              const std::string& scheme);

enum class SchemeHandlerInstall {
  done,            // the entry is the scheme's default handler
  installed,       // the installed application's entry declares the scheme
  listUnreadable,  // mimeapps.list is there but cannot be read: left as it is
  failed,          // a file could not be written
};

// Writes the entry into <data>/applications (when its text differs) and,
// unless it already is, makes it the scheme's default handler in
// <config>/mimeapps.list. Every other line of the list is kept; a linked list
// is replaced at its target, so the link stays; both files are replaced
// atomically and keep their permissions.
// Where the installed application's own entry (<id>.desktop in the data home
// or a system data folder) declares the scheme, no second entry is written:
// one this function wrote earlier is taken away, and a default in the list
// that named it names the installed entry instead (answer `installed`).
SchemeHandlerInstall installSchemeHandler(const std::string& executable, const std::string& scheme,
                                          const XdgFolders& folders);

// The id (without ".desktop") of the entry that stands for the running
// application on the desktop: the installed application's entry where the
// desktop finds one, else the entry a copy that is not installed writes.
std::string applicationEntryId(const XdgFolders& folders);

// Whether the desktop entry `file` lists `x-scheme-handler/<scheme>` in its
// MimeType key.
bool entryDeclaresScheme(const std::filesystem::path& file, const std::string& scheme);

}  // namespace quorbel::platform
