#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace quorbel::platform {

// One application's XDG desktop entry.
struct DesktopEntry {
  std::string id;             // the desktop-file id: "org.mozilla.firefox.desktop"
  std::filesystem::path file;
  std::string localizedName;  // Name in the user's language, else Name
};

// Where to look and in which language: the XDG data folders (most important
// first), the program search path, and the user's languages ("ru_RU", "ru").
struct DesktopEntryPlaces {
  std::vector<std::filesystem::path> dataDirs;
  std::vector<std::filesystem::path> searchPath;
  std::vector<std::string> languages;

  // From XDG_DATA_HOME, XDG_DATA_DIRS, PATH and LC_ALL/LC_MESSAGES/LANG.
  static DesktopEntryPlaces fromEnvironment();
};

// The application entries under the data folders, indexed once by id, by
// file and by the programs their Exec and TryExec start.
class DesktopEntries {
 public:
  static DesktopEntries scan(const DesktopEntryPlaces& places);

  const DesktopEntry* byId(const std::string& id) const;
  const DesktopEntry* byFile(const std::filesystem::path& file) const;
  // The entry whose program is this executable: the same file (links
  // resolved), or, for an entry that starts a wrapper script, the binary the
  // script execs by its full path, else a program of the script's name (the
  // script execs the real binary under another folder).
  const DesktopEntry* byExecutable(const std::filesystem::path& executable) const;

  std::size_t size() const { return entries_.size(); }

 private:
  std::vector<DesktopEntry> entries_;
  std::map<std::string, std::size_t> byId_;
  std::map<std::string, std::size_t> byFile_;
  std::map<std::string, std::size_t> byProgram_;
  std::map<std::string, std::size_t> byScriptName_;
};

}  // namespace quorbel::platform
