#include "tests/support/pid_namespace.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace quorbel::test {

namespace fs = std::filesystem;

namespace {

// Read straight from /proc, apart from the code these tests check.
std::optional<pid_t> parentOf(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string stat;
  std::getline(in, stat);
  // The command name in parentheses may hold anything; the state and the
  // parent follow its last ")".
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  pid_t parent = 0;
  if (!(rest >> state >> parent)) return std::nullopt;
  return parent;
}

std::string programOf(const std::string& pid) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + pid + "/exe", ec).filename().string();
}

}  // namespace

std::vector<std::string> pidNamespaceWrapper(bool ownNetwork) {
  std::vector<std::string> argv{"unshare"};
  if (::geteuid() != 0) argv.push_back("--map-root-user");
  if (ownNetwork) argv.push_back("--net");
  argv.insert(argv.end(), {"--pid", "--fork", "--kill-child", "--mount-proc"});
  return argv;
}

std::optional<pid_t> programInPidNamespace(pid_t wrapper) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  do {
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      // The wrapper's program read once its child is there: it may have
      // come through another (env) before.
      if (parentOf(name) == wrapper && programOf(name) != programOf(std::to_string(wrapper))) {
        return static_cast<pid_t>(std::stol(name));
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

}  // namespace quorbel::test
