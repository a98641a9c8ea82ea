#include "platform/machine/machine_facts.h"

#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <thread>

#include <unicode/locid.h>

namespace quorbel::platform::MachineFacts {

namespace {

std::string readFirstLine(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line)) return {};
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
  return line;
}

std::string readAll(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::string normaliseVersion(std::string_view text) {
  unsigned long parts[3] = {0, 0, 0};
  std::size_t i = 0;
  int count = 0;
  while (count < 3) {
    if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) break;
    unsigned long n = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
      n = n * 10 + static_cast<unsigned long>(text[i] - '0');
      if (n > 1'000'000'000UL) n = 1'000'000'000UL;
      ++i;
    }
    parts[count++] = n;
    if (i < text.size() && text[i] == '.') {
      ++i;
    } else {
      break;
    }
  }
  if (count == 0) return {};
  return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." +
         std::to_string(parts[2]);
}

std::string osReleaseVersion(std::string_view osRelease) {
  std::size_t at = 0;
  while (at < osRelease.size()) {
    const std::size_t end = std::min(osRelease.find('\n', at), osRelease.size());
    std::string_view line = osRelease.substr(at, end - at);
    at = end + 1;
    if (line.substr(0, 11) != "VERSION_ID=") continue;
    line.remove_prefix(11);
    if (line.size() >= 2 && (line.front() == '"' || line.front() == '\'') &&
        line.back() == line.front()) {
      line = line.substr(1, line.size() - 2);
    }
    return std::string(line);
  }
  return {};
}

std::string osVersion() {
  std::string text = readAll("/etc/os-release");
  if (text.empty()) text = readAll("/usr/lib/os-release");
  if (auto v = normaliseVersion(osReleaseVersion(text)); !v.empty()) return v;
  utsname u{};
  if (::uname(&u) == 0) return normaliseVersion(u.release);
  return {};
}

std::string hardwareModel() {
  const std::string vendor = readFirstLine("/sys/class/dmi/id/sys_vendor");
  const std::string product = readFirstLine("/sys/class/dmi/id/product_name");
  if (vendor.empty()) return product;
  if (product.empty()) return vendor;
  return vendor + " " + product;
}

int processorCount() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int>(n);
}

std::uint64_t physicalMemoryBytes() {
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return 0;
  return static_cast<std::uint64_t>(info.totalram) * info.mem_unit;
}

std::string architecture() {
#if defined(__aarch64__)
  return "arm64";
#elif defined(__x86_64__)
  return "x86_64";
#elif defined(__i386__)
  return "i386";
#elif defined(__riscv)
  return "riscv64";
#else
  return "unknown";
#endif
}

double uptimeSeconds() {
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return 0;
  return static_cast<double>(info.uptime);
}

std::string localeIdentifier() {
  const icu::Locale& locale = icu::Locale::getDefault();
  if (locale.isBogus()) return {};
  std::string name = locale.getName();
  return name == "en_US_POSIX" ? std::string() : name;
}

bool volumeSpace(const std::filesystem::path& path, std::int64_t& freeBytes,
                 std::int64_t& totalBytes) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return false;
  freeBytes = static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize);
  totalBytes = static_cast<std::int64_t>(st.f_blocks) * static_cast<std::int64_t>(st.f_frsize);
  return true;
}

}  // namespace quorbel::platform::MachineFacts
