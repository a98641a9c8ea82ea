#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quorbel::platform {

// Where the desktop looks for application entries and default handlers.
struct XdgFolders {
  std::filesystem::path dataHome;    // $XDG_DATA_HOME or ~/.local/share
  std::filesystem::path configHome;  // $XDG_CONFIG_HOME or ~/.config
  static std::optional<XdgFolders> fromEnvironment();
};

inline constexpr const char* kSchemeHandlerEntry = "quorbel-url-handler.desktop";

// The text of a desktop entry that starts `executable` with the address of
// an `x-scheme-handler/<scheme>` link as its one argument. Absent when the
// path cannot be written into an entry (a line break in it).
std::optional<std::string> schemeHandlerEntry(const std::string& executable,
                                              const std::string& scheme);

enum class SchemeHandlerInstall {
  done,            // the entry is the scheme's default handler
  listUnreadable,  // mimeapps.list is there but cannot be read: left as it is
  failed,          // a file could not be written
};

// Writes the entry into <data>/applications (when its text differs) and,
// unless it already is, makes it the scheme's default handler in
// <config>/mimeapps.list. Every other line of the list is kept; a linked list
// is replaced at its target, so the link stays; both files are replaced
// atomically and keep their permissions.
SchemeHandlerInstall installSchemeHandler(const std::string& executable, const std::string& scheme,
                                          const XdgFolders& folders);

}  // namespace quorbel::platform
