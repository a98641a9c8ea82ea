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

// Writes the entry into <data>/applications and makes it the default handler
// of the scheme in <config>/mimeapps.list, keeping the file's other lines.
// Both files are replaced atomically. False on any failure.
bool installSchemeHandler(const std::string& executable, const std::string& scheme,
                          const XdgFolders& folders);

}  // namespace quorbel::platform
