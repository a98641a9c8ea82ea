#pragma once

#include <filesystem>
#include <mutex>

#include "platform/defaults/user_defaults.h"

namespace quorbel::platform {

// Defaults kept in one JSON file, read once at start and rewritten whole on
// every change: a temporary file in the same folder is written, flushed to
// disk and renamed over the old one, so a crash leaves either the old file or
// the new one, never a torn one.
//
// A file that cannot be read or parsed loads as empty, with one warning on
// stderr, and stays on disk untouched until the next successful write.
class JsonFileDefaults final : public UserDefaults {
 public:
  explicit JsonFileDefaults(std::filesystem::path file);

  // $XDG_CONFIG_HOME/quorbel/defaults.json, or ~/.config/quorbel/... when unset.
  static std::filesystem::path defaultPath();

  const std::filesystem::path& file() const { return file_; }

 protected:
  std::optional<Value> load(const std::string& key) const override;
  void store(const std::string& key, const std::optional<Value>& value) override;
  void storeAll(const std::map<std::string, Value>& values) override;

 private:
  bool writeFile(const Value& all) const;

  std::filesystem::path file_;
  mutable std::mutex mutex_;
  Value values_ = Value::object();
};

}  // namespace quorbel::platform
