#pragma once

// What the programs measured at rest beside a floor share: their children,
// the helpers they run, and the counts /proc keeps of each process.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace quorbel::bench {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::string randomHex(std::size_t bytes) {
  std::ifstream random("/dev/urandom", std::ios::binary);
  std::string out;
  static const char* digits = "0123456789abcdef";
  for (std::size_t i = 0; i < bytes; ++i) {
    const auto byte = static_cast<unsigned char>(random.get());
    out += digits[byte >> 4];
    out += digits[byte & 15];
  }
  return out;
}

// This process's environment with `extra` laid over it.
inline std::vector<std::string> environment(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> all;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const auto equals = text.find('=');
    if (equals != std::string::npos) all[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& [key, value] : extra) {
    if (value.empty()) {
      all.erase(key);
    } else {
      all[key] = value;
    }
  }
  std::vector<std::string> out;
  for (const auto& [key, value] : all) out.push_back(key + "=" + value);
  return out;
}

inline std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Runs a helper to its end with `input` on its standard input; its standard
// output is returned when `capture`, else dropped. Nothing on a failure.
inline std::optional<std::string> run(std::vector<std::string> args, const std::string& input, bool capture) {
  int in[2];
  int out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  if (capture) {
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  } else {
    // A daemon that keeps its output open must not hold us up.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  auto argv = pointers(args);
  pid_t pid = -1;
  const int started = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  if (started != 0) {
    close(in[1]);
    close(out[0]);
    return std::nullopt;
  }
  if (!input.empty() && write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
    std::cerr << "bench: " << args[0] << " did not take its input\n";
  }
  close(in[1]);
  std::string output;
  char buffer[4096];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) output.append(buffer, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return output;
}

// One long-running child, its output in a file; SIGTERM when done.
class Child {
 public:
  Child(std::vector<std::string> args, const std::map<std::string, std::string>& extraEnv,
        const fs::path& log) {
    auto env = environment(extraEnv);
    auto envp = pointers(env);
    auto argv = pointers(args);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool alive() {
    if (pid_ <= 0 || ended_) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) ended_ = true;
    return !ended_;
  }
  void stop() {
    if (!alive()) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 400 && alive(); ++i) std::this_thread::sleep_for(50ms);
    if (alive()) kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    ended_ = true;
  }

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
};

// CPU seconds of every thread of `pid`, so far.
inline std::optional<double> cpuSeconds(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 2));
  std::vector<std::string> field;
  for (std::string f; fields >> f;) field.push_back(f);
  // Fields from the third (state) on: utime is the 14th, stime the 15th.
  if (field.size() < 13) return std::nullopt;
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  return (std::stod(field[11]) + std::stod(field[12])) / ticks;
}

// Nanoseconds on a processor of the threads `pid` has now (the scheduler's
// count, finer than the clock ticks of /proc/PID/stat, which an idle process
// may not reach in a minute). A thread that ends in between is not counted.
inline double cpuNanos(pid_t pid) {
  double sum = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::istringstream stat(readFile(task.path() / "schedstat"));
    double onCpu = 0;
    if (stat >> onCpu) sum += onCpu;
  }
  return sum;
}

// A "Vm…:" line of /proc/PID/status in MiB.
inline std::optional<double> memoryMiB(pid_t pid, const std::string& key) {
  std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) / 1024.0;
  }
  return std::nullopt;
}

// Unlocks a throwaway keyring of the private session, signs in at the dev
// server with the password and keeps the sign-in where the application
// reads it (the refresh token handed to secret-tool on standard input).
inline bool signIn(const std::string& authBase, const std::string& email, const std::string& password) {
  const nlohmann::json login = {{"email", email}, {"password", password}, {"client_type", "desktop"}};
  const auto reply = run({"curl", "-fsS", "-H", "Content-Type: application/json", "--data-binary", "@-",
                          authBase + "/auth/login"},
                         login.dump(), true);
  const auto tokens = reply ? nlohmann::json::parse(*reply, nullptr, false) : nlohmann::json();
  if (!tokens.is_object() || !tokens.contains("refresh_token")) {
    std::cerr << "bench: the sign-in at the dev server failed\n";
    return false;
  }
  auto keep = [](const std::string& account, const std::string& secret) {
    return run({"secret-tool", "store", "--label=Quorbel " + account, "xdg:schema",
                "com.quorbel.desktop.GenericPassword", "service", "com.quorbel.desktop", "account", account},
               secret, false)
        .has_value();
  };
  if (!keep("refresh", tokens["refresh_token"].get<std::string>()) || !keep("email", email)) {
    std::cerr << "bench: secret-tool could not store the sign-in\n";
    return false;
  }
  return true;
}

inline bool startKeyring() {
  if (run({"gnome-keyring-daemon", "--unlock", "--components=secrets"}, randomHex(24), false)) return true;
  std::cerr << "bench: no keyring (gnome-keyring-daemon)\n";
  return false;
}

// Runs this program again inside `wrapper` (a private session bus, an X
// server) with a throwaway home, QUORBEL_BENCH_HOME naming it; the home
// goes once everything in it has ended. The wrapper's exit status.
inline int runInThrowawayHome(int argc, char** argv, const std::vector<std::string>& wrapper) {
  char pattern[] = "/tmp/quorbel-idle-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path base = pattern;
  fs::create_directories(base / "run");
  fs::permissions(base / "run", fs::perms::owner_all);
  const std::map<std::string, std::string> env = {
      {"HOME", base.string()},
      {"XDG_DATA_HOME", (base / "data").string()},
      {"XDG_CONFIG_HOME", (base / "config").string()},
      {"XDG_STATE_HOME", (base / "state").string()},
      {"XDG_CACHE_HOME", (base / "cache").string()},
      {"XDG_RUNTIME_DIR", (base / "run").string()},
      {"QUORBEL_BENCH_HOME", base.string()},
  };
  std::vector<std::string> args = wrapper;
  args.push_back(fs::read_symlink("/proc/self/exe").string());
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  auto envStrings = environment(env);
  auto envp = pointers(envStrings);
  auto argvp = pointers(args);
  pid_t pid = -1;
  int status = 1;
  if (posix_spawnp(&pid, args[0].c_str(), nullptr, nullptr, argvp.data(), envp.data()) == 0) {
    waitpid(pid, &status, 0);
    status = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  } else {
    std::perror(args[0].c_str());
  }
  std::error_code ignored;
  fs::remove_all(base, ignored);
  return status;
}

}  // namespace quorbel::bench
