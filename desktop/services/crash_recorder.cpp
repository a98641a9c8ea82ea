#include "desktop/services/crash_recorder.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>

namespace quorbel::CrashRecorder {

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr std::size_t kTemplateCapacity = 256 * 1024;
constexpr std::size_t kPathCapacity = 4096;
constexpr std::size_t kAltStackSize = 64 * 1024;

// Two slots: a new template is written into the one the handler is not
// reading, then published with one atomic store.
struct Slot {
  char body[kTemplateCapacity];  // the event's JSON without its closing brace
  std::size_t bodyLength;
  char tempPath[kPathCapacity];
  char finalPath[kPathCapacity];
};

Slot g_slots[2];
std::atomic<int> g_active{-1};
std::atomic<bool> g_installed{false};
std::atomic_flag g_entered = ATOMIC_FLAG_INIT;
struct sigaction g_previous[NSIG];
std::mutex g_mutex;  // writers only: install, uninstall, setTemplate
std::filesystem::path g_folder;
void* g_altStack = nullptr;

static_assert(std::atomic<int>::is_always_lock_free);

void writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void writeText(int fd, const char* text) { writeAll(fd, text, std::strlen(text)); }

void writeNumber(int fd, long long value) {
  char digits[24];
  std::size_t n = 0;
  const bool negative = value < 0;
  unsigned long long v = negative ? 0ULL - static_cast<unsigned long long>(value)
                                  : static_cast<unsigned long long>(value);
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  if (negative) digits[n++] = '-';
  char out[24];
  for (std::size_t i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
  writeAll(fd, out, n);
}

const char* signalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "SIGNAL";
  }
}

void writeReport(int sig) {
  const int index = g_active.load();
  if (index < 0) return;
  const Slot& slot = g_slots[index];
  const int fd = ::open(slot.tempPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  writeAll(fd, slot.body, slot.bodyLength);
  writeText(fd, ",\"level\":\"fatal\",\"exception\":{\"values\":[{\"type\":\"");
  writeText(fd, signalName(sig));
  writeText(fd, "\",\"value\":\"Fatal signal ");
  writeNumber(fd, sig);
  writeText(fd, "\",\"mechanism\":{\"type\":\"signalhandler\",\"handled\":false,"
                "\"meta\":{\"signal\":{\"number\":");
  writeNumber(fd, sig);
  writeText(fd, ",\"name\":\"");
  writeText(fd, signalName(sig));
  writeText(fd, "\"}}}}]},\"timestamp\":");
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  writeNumber(fd, static_cast<long long>(now.tv_sec));
  writeText(fd, "}\n");
  ::fsync(fd);
  ::close(fd);
  ::rename(slot.tempPath, slot.finalPath);
}

void onSignal(int sig, siginfo_t*, void*) {
  const int savedErrno = errno;
  if (!g_entered.test_and_set() && g_installed.load()) writeReport(sig);
  // Hand the signal on: the previous handler (or the default action) runs
  // once this handler returns, and the process ends as it would have.
  struct sigaction previous = g_previous[sig];
  if (previous.sa_handler == SIG_IGN) previous.sa_handler = SIG_DFL;
  ::sigaction(sig, &previous, nullptr);
  ::raise(sig);
  errno = savedErrno;
}

bool copyPath(char* out, const std::string& path) {
  if (path.size() + 1 > kPathCapacity) return false;
  std::memcpy(out, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

bool install(const std::filesystem::path& folder) {
  std::lock_guard lock(g_mutex);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return false;
  ::chmod(folder.c_str(), 0700);
  g_folder = folder;
  if (g_installed.load()) return true;

  if (!g_altStack) g_altStack = std::malloc(kAltStackSize);
  if (g_altStack) {
    stack_t stack{};
    stack.ss_sp = g_altStack;
    stack.ss_size = kAltStackSize;
    ::sigaltstack(&stack, nullptr);
  }
  struct sigaction action {};
  action.sa_sigaction = &onSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int sig : kSignals) ::sigaction(sig, &action, &g_previous[sig]);
  g_installed = true;
  return true;
}

void uninstall() {
  std::lock_guard lock(g_mutex);
  if (!g_installed.exchange(false)) return;
  for (int sig : kSignals) ::sigaction(sig, &g_previous[sig], nullptr);
  g_active = -1;
}

void setTemplate(const nlohmann::json& event) {
  std::lock_guard lock(g_mutex);
  if (!g_installed.load() || !event.is_object() || !event.contains("event_id")) return;
  nlohmann::json trimmed = event;
  std::string text = trimmed.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (text.size() > kTemplateCapacity && trimmed.contains("breadcrumbs")) {
    trimmed.erase("breadcrumbs");
    text = trimmed.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  if (text.size() > kTemplateCapacity || text.size() < 2) return;

  const int next = g_active.load() == 0 ? 1 : 0;
  Slot& slot = g_slots[next];
  const std::string id = event["event_id"].is_string() ? event["event_id"].get<std::string>() : "crash";
  if (!copyPath(slot.tempPath, (g_folder / (id + ".crash.tmp")).string()) ||
      !copyPath(slot.finalPath, (g_folder / (id + ".crash")).string())) {
    return;
  }
  text.pop_back();  // the closing brace: the handler appends the rest
  std::memcpy(slot.body, text.data(), text.size());
  slot.bodyLength = text.size();
  g_active = next;
}

std::vector<std::filesystem::path> pending(const std::filesystem::path& folder) {
  std::vector<std::pair<std::filesystem::file_time_type, std::filesystem::path>> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const auto& path = entry.path();
    const std::string name = path.filename().string();
    if (name.size() > 10 && name.ends_with(".crash.tmp")) {
      std::filesystem::remove(path, ec);
    } else if (name.ends_with(".crash") && entry.is_regular_file(ec)) {
      found.emplace_back(entry.last_write_time(ec), path);
    }
  }
  std::sort(found.begin(), found.end());
  std::vector<std::filesystem::path> out;
  for (auto& [time, path] : found) out.push_back(std::move(path));
  return out;
}

}  // namespace quorbel::CrashRecorder
