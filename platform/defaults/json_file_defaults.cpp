#include "platform/defaults/json_file_defaults.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

namespace quorbel::platform {

namespace {

bool writeAll(int fd, const std::string& text) {
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  return true;
}

void syncFolder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace

JsonFileDefaults::JsonFileDefaults(std::filesystem::path file) : file_(std::move(file)) {
  std::ifstream in(file_, std::ios::binary);
  if (!in) {
    if (std::filesystem::exists(file_)) {
      std::cerr << "defaults: не удалось прочитать " << file_.string() << ", начинаю с пустых\n";
    }
    return;
  }
  std::stringstream text;
  text << in.rdbuf();
  try {
    Value parsed = Value::parse(text.str());
    if (!parsed.is_object()) throw std::runtime_error("not an object");
    values_ = std::move(parsed);
  } catch (const std::exception&) {
    std::cerr << "defaults: файл " << file_.string() << " повреждён, начинаю с пустых\n";
  }
}

std::filesystem::path JsonFileDefaults::defaultPath() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::filesystem::path base;
  if (xdg != nullptr && *xdg == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    base = std::filesystem::path(home != nullptr ? home : "/tmp") / ".config";
  }
  return base / "quorbel" / "defaults.json";
}

std::optional<UserDefaults::Value> JsonFileDefaults::load(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return *it;
}

void JsonFileDefaults::store(const std::string& key, const std::optional<Value>& value) {
  std::lock_guard lock(mutex_);
  if (value) {
    values_[key] = *value;
  } else {
    values_.erase(key);
  }
  if (!writeFile(values_)) {
    std::cerr << "defaults: не удалось записать " << file_.string() << ": "
              << std::strerror(errno) << "\n";
  }
}

void JsonFileDefaults::storeAll(const std::map<std::string, Value>& values) {
  std::lock_guard lock(mutex_);
  for (const auto& [key, value] : values) values_[key] = value;
  if (!writeFile(values_)) {
    std::cerr << "defaults: не удалось записать " << file_.string() << ": "
              << std::strerror(errno) << "\n";
  }
}

bool JsonFileDefaults::writeFile(const Value& all) const {
  const auto folder = file_.parent_path();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return false;
  ::chmod(folder.c_str(), 0700);

  std::string tmpl = (folder / (file_.filename().string() + ".tmp-XXXXXX")).string();
  const int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return false;
  // Setters store only valid text; should anything else slip in, it is
  // written with replacement characters rather than stop every later save.
  const std::string text = all.dump(2, ' ', false, Value::error_handler_t::replace) + "\n";
  const bool ok = writeAll(fd, text) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(tmpl.c_str(), file_.c_str()) != 0) {
    const int saved = errno;
    ::unlink(tmpl.c_str());
    errno = saved;
    return false;
  }
  syncFolder(folder);
  return true;
}

}  // namespace quorbel::platform
