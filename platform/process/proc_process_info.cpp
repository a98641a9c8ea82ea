#include "platform/process/proc_process_info.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <mutex>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/process/proc_listing.h"

namespace quorbel::platform {

ProcProcessInfo::ProcProcessInfo(std::filesystem::path root) : root_(std::move(root)) {}

ExecutablePath ProcProcessInfo::executablePath(std::int32_t pid) const {
  if (pid <= 0) return {{}, ESRCH};
  const auto dir = root_ / std::to_string(pid);
  std::vector<char> buffer(4096);
  const auto exe = (dir / "exe").string();
  ssize_t n = ::readlink(exe.c_str(), buffer.data(), buffer.size());
  if (n < 0) {
    int error = errno;
    std::error_code ec;
    // Without its folder the process is gone; that is no fault of ours.
    if (!std::filesystem::exists(dir, ec)) error = ESRCH;
    return {{}, error};
  }
  if (static_cast<std::size_t>(n) >= buffer.size()) return {{}, ENAMETOOLONG};
  std::string path(buffer.data(), static_cast<std::size_t>(n));
  constexpr std::string_view deleted = " (deleted)";
  const bool replaced = path.size() > deleted.size() && path.ends_with(deleted);
  if (replaced) path.resize(path.size() - deleted.size());
  return {path, 0, replaced};
}

std::optional<std::int32_t> ProcProcessInfo::parseParent(std::string_view stat) {
  auto close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  // " S 1234 ...": the state, then the parent.
  auto skipSpaces = [&rest] {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  };
  skipSpaces();
  if (rest.empty()) return std::nullopt;
  rest.remove_prefix(1);  // the state letter
  skipSpaces();
  std::int32_t parent = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), parent);
  if (ec != std::errc() || end == rest.data()) return std::nullopt;
  return parent;
}

std::optional<char> ProcProcessInfo::parseState(std::string_view stat) {
  auto close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  return rest.front();
}

namespace {

// The number in field `wanted` of a stat line (counted as proc(5) does: the
// fields after the name start with the 3rd, the state).
std::optional<std::uint64_t> statNumber(std::string_view stat, int wanted) {
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  for (int field = 3;; ++field) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (rest.empty()) return std::nullopt;
    const std::size_t space = rest.find(' ');
    std::string_view value = rest.substr(0, space);
    while (!value.empty() && value.back() == '\n') value.remove_suffix(1);
    if (field == wanted) {
      std::uint64_t number = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
      if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
      return number;
    }
    if (space == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(space);
  }
}

}  // namespace

std::optional<std::uint64_t> ProcProcessInfo::parseStartTime(std::string_view stat) {
  return statNumber(stat, 22);
}

namespace {

// A process that ends while its file is read fails the read (ESRCH), and the
// stream's iterator throws for a failed read rather than stopping: that is a
// process gone, never an error of the caller's.
std::optional<std::string> readWhole(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  try {
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<std::vector<std::string>> ProcProcessInfo::environment(std::int32_t pid) const {
  if (pid <= 0) return std::nullopt;
  const auto bytes = readWhole(root_ / std::to_string(pid) / "environ");
  if (!bytes) return std::nullopt;
  std::vector<std::string> out;
  std::size_t from = 0;
  while (from < bytes->size()) {
    const std::size_t end = std::min(bytes->find('\0', from), bytes->size());
    if (end > from) out.emplace_back(*bytes, from, end - from);
    from = end + 1;
  }
  return out;
}

namespace {

// The kernel's mark of a task that has begun to exit: set before it lets
// go of its memory, after which its environment and executable no longer
// read, while its state still says it runs.
constexpr std::uint64_t exitingFlag = 0x4;

}  // namespace

bool ProcProcessInfo::ended(std::int32_t pid) const {
  if (pid <= 0) return true;
  const auto stat = readWhole(root_ / std::to_string(pid) / "stat");
  if (!stat) return true;
  const auto state = parseState(*stat);
  if (!state || *state == 'Z' || *state == 'X' || *state == 'x') return true;
  const auto flags = statNumber(*stat, 9);  // the task's flags
  return flags && (*flags & exitingFlag) != 0;
}

namespace {

// Decimal numbers separated by tabs or spaces; empty when one is not.
template <typename T>
std::vector<T> numbers(std::string_view text) {
  std::vector<T> out;
  while (!text.empty() && (text.front() == '\t' || text.front() == ' ')) text.remove_prefix(1);
  while (!text.empty()) {
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end == text.data()) return {};
    out.push_back(value);
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    while (!text.empty() && (text.front() == '\t' || text.front() == ' ')) text.remove_prefix(1);
  }
  return out;
}

}  // namespace

ProcStatus ProcProcessInfo::parseStatus(std::string_view text) {
  ProcStatus facts;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    if (line.starts_with("Uid:")) {
      // "Uid:\treal\teffective\tsaved\tfs"
      const auto ids = numbers<unsigned long>(line.substr(4));
      if (!ids.empty()) facts.realUid = static_cast<uid_t>(ids.front());
    } else if (line.starts_with("NSpid:")) {
      facts.nsPids = numbers<std::int32_t>(line.substr(6));
    }
  }
  return facts;
}

ProcStatus ProcProcessInfo::status(std::int32_t pid) const {
  if (pid <= 0) return {};
  const auto text = readWhole(root_ / std::to_string(pid) / "status");
  return text ? parseStatus(*text) : ProcStatus{};
}

std::optional<std::vector<std::uint64_t>> ProcProcessInfo::socketInodes(std::int32_t pid) const {
  if (pid <= 0) return std::nullopt;
  std::error_code ec;
  std::filesystem::directory_iterator it(root_ / std::to_string(pid) / "fd", ec);
  if (ec) return std::nullopt;
  std::vector<std::uint64_t> out;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    // "socket:[12345]"; a file closed since the listing is simply passed.
    std::array<char, 64> target{};
    const ssize_t n = ::readlink(it->path().c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) continue;
    const std::string_view link(target.data(), static_cast<std::size_t>(n));
    constexpr std::string_view prefix = "socket:[";
    if (!link.starts_with(prefix) || !link.ends_with(']')) continue;
    const std::string_view digits = link.substr(prefix.size(), link.size() - prefix.size() - 1);
    std::uint64_t inode = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), inode);
    if (error == std::errc() && end == digits.data() + digits.size()) out.push_back(inode);
  }
  if (ec) return std::nullopt;
  return out;
}

std::optional<std::uint64_t> ProcProcessInfo::netNamespace(std::int32_t pid) const {
  if (pid <= 0) return std::nullopt;
  struct stat st{};
  const auto link = root_ / std::to_string(pid) / "ns" / "net";
  if (::stat(link.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_ino);
}

std::vector<std::string> ProcProcessInfo::parseUnixSocketNames(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view line : listingRows(text)) {
    // Seven fields, then the name (which may hold spaces) when there is one.
    for (int field = 0; field < 7 && !line.empty(); ++field) nextField(line);
    if (line.empty() || line.front() != ' ') continue;
    line.remove_prefix(1);
    if (!line.empty()) out.emplace_back(line);
  }
  return out;
}

std::optional<std::vector<std::string>> ProcProcessInfo::unixSocketNames(std::int32_t pid) const {
  if (pid <= 0) return std::nullopt;
  const auto text = readWhole(root_ / std::to_string(pid) / "net" / "unix");
  if (!text) return std::nullopt;
  return parseUnixSocketNames(*text);
}

std::optional<std::vector<TcpSocket>> ProcProcessInfo::tcpSockets(std::int32_t pid) const {
  if (pid <= 0) return std::nullopt;
  const auto net = root_ / std::to_string(pid) / "net";
  const auto v4 = readWhole(net / "tcp");
  if (!v4) return std::nullopt;
  auto out = parseTcpListing(*v4);
  std::error_code ec;
  if (std::filesystem::exists(net / "tcp6", ec)) {
    const auto v6 = readWhole(net / "tcp6");
    if (!v6) return std::nullopt;
    const auto more = parseTcpListing(*v6);
    out.insert(out.end(), more.begin(), more.end());
  }
  return out;
}

std::vector<std::int32_t> ProcProcessInfo::processes() const {
  std::vector<std::int32_t> out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(root_, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::int32_t pid = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (error == std::errc() && end == name.data() + name.size() && pid > 0) out.push_back(pid);
  }
  return out;
}

std::optional<uid_t> ProcProcessInfo::realUid(std::int32_t pid) const { return status(pid).realUid; }

std::optional<std::uint64_t> ProcProcessInfo::startTime(std::int32_t pid) const {
  if (pid <= 0) return std::nullopt;
  const auto stat = readWhole(root_ / std::to_string(pid) / "stat");
  if (!stat) return std::nullopt;
  return parseStartTime(*stat);
}

std::optional<std::int32_t> ProcProcessInfo::parentPid(std::int32_t pid) const {
  if (pid <= 0) return std::nullopt;
  const auto stat = readWhole(root_ / std::to_string(pid) / "stat");
  if (!stat) return std::nullopt;
  return parseParent(*stat);
}

std::optional<std::int32_t> ProcProcessInfo::responsiblePid(std::int32_t) const {
  return std::nullopt;
}

}  // namespace quorbel::platform
