#include "platform/workspace/login_item.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "platform/workspace/install_layout.h"
#include "platform/workspace/xdg_folders.h"

namespace quorbel::platform {

namespace {

std::filesystem::path configHome() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') return xdg;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home && *home ? home : "/") / ".config";
}

// Quotes an argument for the Exec key: inside double quotes, the characters
// `"`, `` ` ``, `$` and `\` take a backslash, and `%` is doubled so it is not
// read as a field code.
std::string quoteExec(const std::string& arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  out += '"';
  return out;
}

// TryExec takes a plain path, not quoted: only the string escapes apply.
std::string tryExecValue(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string describe(const std::string& what, const std::filesystem::path& path, int err) {
  return what + " " + path.string() + ": " + std::strerror(err);
}

void removeEntry(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    throw LoginItemError(describe("cannot remove", path, errno));
  }
}

}  // namespace

XdgAutostartLoginItem::XdgAutostartLoginItem(std::filesystem::path folder,
                                             std::filesystem::path executable)
    : folder_(std::move(folder)), executable_(std::move(executable)) {}

XdgAutostartLoginItem XdgAutostartLoginItem::forCurrentUser() {
  const auto& running = InstallLayout::running();
  std::filesystem::path executable;
  if (running.installed()) {
    executable = running.executable();
  } else if (const auto folders = XdgFolders::fromEnvironment()) {
    executable = installedExecutable(folders->dataSearchPath()).value_or(std::filesystem::path());
  }
  return XdgAutostartLoginItem(configHome() / "autostart", std::move(executable));
}

std::filesystem::path XdgAutostartLoginItem::entryPath() const {
  return folder_ / (std::string(kApplicationId) + ".desktop");
}

std::string XdgAutostartLoginItem::entryText() const {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Quorbel\n"
         "Icon=" + std::string(kApplicationId) + "\n"
         "Exec=" + quoteExec(executable_.string()) + "\n"
         // Once the package is removed the entry stays in the user's folder;
         // the session skips an entry whose TryExec program is gone.
         "TryExec=" + tryExecValue(executable_.string()) + "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

void XdgAutostartLoginItem::registerItem() {
  if (executable_.empty()) {
    unregisterItem();
    return;
  }
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  if (ec) throw LoginItemError(describe("cannot create", folder_, ec.value()));

  const auto target = entryPath();
  auto temp = target;
  temp += ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw LoginItemError(describe("cannot write", temp, errno));
  const std::string text = entryText();
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      throw LoginItemError(describe("cannot write", temp, err));
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    throw LoginItemError(describe("cannot write", temp, err));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    throw LoginItemError(describe("cannot place", target, err));
  }
  removeEntry(legacyEntryPath());
}

void XdgAutostartLoginItem::unregisterItem() {
  removeEntry(entryPath());
  removeEntry(legacyEntryPath());
}

bool XdgAutostartLoginItem::isRegistered() const {
  std::error_code ec;
  return std::filesystem::exists(entryPath(), ec) || std::filesystem::exists(legacyEntryPath(), ec);
}

}  // namespace quorbel::platform
