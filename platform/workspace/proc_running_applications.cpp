#include "platform/workspace/proc_running_applications.h"

#include <charconv>
#include <fcntl.h>
#include <unistd.h>
#include <fstream>
#include <iterator>
#include <map>

#include "platform/process/proc_process_info.h"

namespace quorbel::platform {

namespace fs = std::filesystem;

namespace {

// A small /proc file in one go: the listing reads two per process, and a
// stream's set-up would cost more than the read itself.
std::optional<std::string> readSmall(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buffer[8192];
  while (out.size() < (1u << 20)) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::optional<std::int32_t> parsePid(const std::string& name) {
  std::int32_t pid = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (ec != std::errc() || end != name.data() + name.size() || pid <= 0) return std::nullopt;
  return pid;
}

// systemd writes '-' inside an application id as "\x2d".
std::string unescapeUnit(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
      int value = 0;
      auto [end, ec] = std::from_chars(text.data() + i + 2, text.data() + i + 4, value, 16);
      if (ec == std::errc() && end == text.data() + i + 4) {
        out += static_cast<char>(value);
        i += 3;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// The application's identifier is its desktop-file id without the suffix,
// which reads like the reverse-domain identifiers the catalogues hold.
std::string applicationID(const DesktopEntry& entry) {
  std::string_view id = entry.id;
  if (id.ends_with(".desktop")) id.remove_suffix(8);
  return std::string(id);
}

}  // namespace

ProcRunningApplications::ProcRunningApplications(fs::path procRoot, DesktopEntryPlaces places)
    : root_(std::move(procRoot)), places_(std::move(places)) {}

std::vector<std::string> ProcRunningApplications::scopeCandidates(std::string_view cgroupText) {
  // The unified hierarchy's line ("0::/user.slice/.../app-....scope") holds the
  // unit; the last "app-" component of the path is the application's.
  std::vector<std::string> out;
  std::string_view unit;
  std::size_t pos = 0;
  while (pos < cgroupText.size()) {
    auto slash = cgroupText.find_first_of("/\n", pos);
    auto end = slash == std::string_view::npos ? cgroupText.size() : slash;
    auto part = cgroupText.substr(pos, end - pos);
    if (part.starts_with("app-") && (part.ends_with(".scope") || part.ends_with(".service"))) {
      unit = part;
    }
    pos = end + 1;
  }
  if (unit.empty()) return out;
  std::string_view body = unit.substr(4);
  if (body.ends_with(".service")) {
    body.remove_suffix(8);
    if (auto at = body.find('@'); at != std::string_view::npos) body = body.substr(0, at);
  } else {
    body.remove_suffix(6);
    // "<id>-<random>": the random part is the last dash's tail.
    if (auto dash = body.rfind('-'); dash != std::string_view::npos) body = body.substr(0, dash);
  }
  if (body.empty()) return out;
  out.push_back(unescapeUnit(body));
  // "app-<launcher>-<id>": the launcher name holds no dash.
  if (auto dash = body.find('-'); dash != std::string_view::npos && dash + 1 < body.size()) {
    out.push_back(unescapeUnit(body.substr(dash + 1)));
  }
  return out;
}

std::shared_ptr<const DesktopEntries> ProcRunningApplications::entries() const {
  std::vector<fs::file_time_type> stamps;
  for (const auto& dir : places_.dataDirs) {
    std::error_code ec;
    stamps.push_back(fs::last_write_time(dir / "applications", ec));
  }
  {
    std::lock_guard lock(mutex_);
    if (entries_ && stamps == stamps_) return entries_;
  }
  // Indexed outside the lock: two threads racing here each build a
  // complete index, and the later one is kept.
  auto fresh = std::make_shared<const DesktopEntries>(DesktopEntries::scan(places_));
  std::lock_guard lock(mutex_);
  entries_ = fresh;
  stamps_ = std::move(stamps);
  return fresh;
}

const DesktopEntry* ProcRunningApplications::entryOf(const DesktopEntries& entries,
                                                     std::int32_t pid) const {
  const fs::path dir = root_ / std::to_string(pid);
  if (auto cgroup = readSmall(dir / "cgroup")) {
    for (const auto& id : scopeCandidates(*cgroup)) {
      if (const auto* e = entries.byId(id + ".desktop")) return e;
    }
  }
  if (auto environ = readSmall(dir / "environ")) {
    constexpr std::string_view key = "GIO_LAUNCHED_DESKTOP_FILE=";
    std::size_t pos = 0;
    while (pos < environ->size()) {
      auto end = environ->find('\0', pos);
      if (end == std::string::npos) end = environ->size();
      std::string_view var(environ->data() + pos, end - pos);
      if (var.starts_with(key)) {
        fs::path file(std::string(var.substr(key.size())));
        if (const auto* e = entries.byFile(file)) return e;
        if (const auto* e = entries.byId(file.filename().string())) return e;
      }
      pos = end + 1;
    }
  }
  ExecutablePath exe = ProcProcessInfo(root_).executablePath(pid);
  if (exe.ok()) return entries.byExecutable(exe.path);
  return nullptr;
}

std::vector<RunningApplication> ProcRunningApplications::list() const {
  auto index = entries();
  ProcProcessInfo info(root_);
  std::map<std::int32_t, const DesktopEntry*> found;
  std::error_code ec;
  for (auto it = fs::directory_iterator(root_, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    auto pid = parsePid(it->path().filename().string());
    if (!pid) continue;
    if (const auto* e = entryOf(*index, *pid)) found.emplace(*pid, e);
  }
  std::vector<RunningApplication> out;
  out.reserve(found.size());
  for (const auto& [pid, entry] : found) {
    auto parent = info.parentPid(pid);
    auto p = parent ? found.find(*parent) : found.end();
    bool regular = p == found.end() || p->second != entry;
    out.push_back({pid, applicationID(*entry), entry->localizedName, regular, {}});
  }
  return out;
}

std::optional<RunningApplication> ProcRunningApplications::application(std::int32_t pid) const {
  if (pid <= 0) return std::nullopt;
  auto index = entries();
  const DesktopEntry* entry = entryOf(*index, pid);
  if (entry == nullptr) return std::nullopt;
  auto parent = ProcProcessInfo(root_).parentPid(pid);
  bool regular = !parent || *parent < 1 || entryOf(*index, *parent) != entry;
  return RunningApplication{pid, applicationID(*entry), entry->localizedName, regular, {}};
}

}  // namespace quorbel::platform
