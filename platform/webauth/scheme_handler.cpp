#include "platform/webauth/scheme_handler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <system_error>
#include <vector>

#include "platform/workspace/install_layout.h"

namespace quorbel::platform {
namespace {

// An Exec argument: quoted, with the characters the desktop-entry rules
// reserve inside quotes escaped, then escaped once more as a string value.
std::string execArgument(const std::string& path) {
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
    if (c == '%') quoted.push_back('%');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  std::string value;
  for (char c : quoted) {
    if (c == '\\') value.push_back('\\');
    value.push_back(c);
  }
  return value;
}

bool writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// A new file beside `file`, flushed and renamed over it: a reader sees the
// old text or the new one, never a torn one. The new file keeps the old
// one's permissions.
bool writeAtomically(const std::filesystem::path& file, const std::string& text) {
  std::error_code error;
  std::filesystem::create_directories(file.parent_path(), error);
  if (error) return false;
  std::string temporary = file.string() + ".tmp-XXXXXX";
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) return false;
  struct stat old {};
  const mode_t mode = ::stat(file.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0644;
  const bool ok = ::fchmod(fd, mode) == 0 && writeAll(fd, text) && ::fsync(fd) == 0;
  if (::close(fd) != 0 || !ok || ::rename(temporary.c_str(), file.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

// Where a write to `file` must land: a linked file (a dotfiles folder, say)
// is replaced at its target, so the link stays a link.
std::optional<std::filesystem::path> linkTarget(std::filesystem::path file) {
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code error;
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(file, error))) return file;
    const auto next = std::filesystem::read_symlink(file, error);
    if (error) return std::nullopt;
    file = next.is_absolute() ? next : file.parent_path() / next;
  }
  return std::nullopt;  // a loop of links
}

enum class ReadState { read, absent, unreadable };
ReadState readWhole(const std::filesystem::path& file, std::string& text) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? ReadState::absent : ReadState::unreadable;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return ReadState::unreadable;
  }
  std::array<char, 4096> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return ReadState::unreadable;
    }
    if (n == 0) break;
    text.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ReadState::read;
}

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// The key of a "key=value" line, spaces around it dropped; empty for others.
std::string keyOf(const std::string& line) {
  const auto equals = line.find('=');
  return equals == std::string::npos ? std::string() : trimmed(line.substr(0, equals));
}

constexpr const char* kDefaultsSection = "[Default Applications]";

// Whether `entry` is already the first choice for `mime`.
bool hasDefaultHandler(const std::string& existing, const std::string& mime,
                       const std::string& entry) {
  std::istringstream in(existing);
  bool inSection = false;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.front() == '[') {
      inSection = trimmed(line) == kDefaultsSection;
    } else if (inSection && keyOf(line) == mime) {
      const std::string value = trimmed(line.substr(line.find('=') + 1));
      return trimmed(value.substr(0, value.find(';'))) == entry;
    }
  }
  return false;
}

std::string withDefaultHandler(const std::string& existing, const std::string& mime,
                               const std::string& entry) {
  std::vector<std::string> lines;
  std::istringstream in(existing);
  for (std::string line; std::getline(in, line);) lines.push_back(line);

  const std::string assignment = mime + "=" + entry;
  bool inSection = false;
  bool sectionSeen = false;
  bool written = false;
  std::vector<std::string> out;
  for (const auto& line : lines) {
    if (!line.empty() && line.front() == '[') {
      if (inSection && !written) out.push_back(assignment), written = true;
      inSection = trimmed(line) == kDefaultsSection;
      sectionSeen = sectionSeen || inSection;
    } else if (inSection && keyOf(line) == mime) {
      if (!written) out.push_back(assignment), written = true;
      continue;
    }
    out.push_back(line);
  }
  if (inSection && !written) out.push_back(assignment), written = true;
  if (!sectionSeen) {
    if (!out.empty() && !out.back().empty()) out.emplace_back();
    out.push_back(kDefaultsSection);
    out.push_back(assignment);
  }
  std::string text;
  for (const auto& line : out) text += line + "\n";
  return text;
}

}  // namespace

std::optional<std::string> schemeHandlerEntry(const std::string& executable,
                                              const std::string& scheme) {
  if (executable.find_first_of("\r\n") != std::string::npos) return std::nullopt;
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Quorbel\n"
         "Comment=Finishes signing in to Quorbel\n"
         "Icon=" + std::string(kApplicationId) + "\n"
         "Exec=" + execArgument(executable) + " %u\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "MimeType=x-scheme-handler/" + scheme + ";\n";
}

bool entryDeclaresScheme(const std::filesystem::path& file, const std::string& scheme) {
  std::string text;
  if (readWhole(file, text) != ReadState::read) return false;
  const std::string wanted = "x-scheme-handler/" + scheme;
  std::istringstream in(text);
  bool inEntry = false;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.front() == '[') {
      inEntry = trimmed(line) == "[Desktop Entry]";
    } else if (inEntry && keyOf(line) == "MimeType") {
      std::istringstream types(line.substr(line.find('=') + 1));
      for (std::string type; std::getline(types, type, ';');) {
        if (trimmed(type) == wanted) return true;
      }
      return false;
    }
  }
  return false;
}

namespace {

// The installed entry declares the scheme: our own user entry would only
// shadow it, with a program that may be gone. A default that named ours
// moves to the installed one; any other choice of the user's stays.
SchemeHandlerInstall leaveToInstalledEntry(const std::string& scheme, const XdgFolders& folders) {
  const auto own = folders.dataHome / "applications" / kSchemeHandlerEntry;
  if (::unlink(own.c_str()) != 0 && errno != ENOENT) return SchemeHandlerInstall::failed;
  const auto mimeapps = linkTarget(folders.configHome / "mimeapps.list");
  if (!mimeapps) return SchemeHandlerInstall::listUnreadable;
  std::string existing;
  switch (readWhole(*mimeapps, existing)) {
    case ReadState::absent: return SchemeHandlerInstall::installed;
    case ReadState::unreadable: return SchemeHandlerInstall::listUnreadable;
    case ReadState::read: break;
  }
  const std::string mime = "x-scheme-handler/" + scheme;
  if (!hasDefaultHandler(existing, mime, kSchemeHandlerEntry)) return SchemeHandlerInstall::installed;
  const std::string installed = std::string(kApplicationId) + ".desktop";
  return writeAtomically(*mimeapps, withDefaultHandler(existing, mime, installed))
             ? SchemeHandlerInstall::installed
             : SchemeHandlerInstall::failed;
}

}  // namespace

std::string applicationEntryId(const XdgFolders& folders) {
  const std::string own = kSchemeHandlerEntry;
  if (installedEntry(folders.dataSearchPath())) return kApplicationId;
  return own.substr(0, own.size() - std::string(".desktop").size());
}

SchemeHandlerInstall installSchemeHandler(const std::string& executable, const std::string& scheme,
                                          const XdgFolders& folders) {
  if (const auto installed = installedEntry(folders.dataSearchPath());
      installed && entryDeclaresScheme(*installed, scheme)) {
    return leaveToInstalledEntry(scheme, folders);
  }
  const auto entry = schemeHandlerEntry(executable, scheme);
  if (!entry) return SchemeHandlerInstall::failed;
  const auto entryFile = folders.dataHome / "applications" / kSchemeHandlerEntry;
  std::string installed;
  if (readWhole(entryFile, installed) != ReadState::read || installed != *entry) {
    if (!writeAtomically(entryFile, *entry)) return SchemeHandlerInstall::failed;
  }
  const auto mimeapps = linkTarget(folders.configHome / "mimeapps.list");
  if (!mimeapps) return SchemeHandlerInstall::listUnreadable;
  std::string existing;
  if (readWhole(*mimeapps, existing) == ReadState::unreadable) {
    return SchemeHandlerInstall::listUnreadable;
  }
  const std::string mime = "x-scheme-handler/" + scheme;
  if (hasDefaultHandler(existing, mime, kSchemeHandlerEntry)) return SchemeHandlerInstall::done;
  return writeAtomically(*mimeapps, withDefaultHandler(existing, mime, kSchemeHandlerEntry))
             ? SchemeHandlerInstall::done
             : SchemeHandlerInstall::failed;
}

}  // namespace quorbel::platform
