#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace quorbel::platform {

// The application's info dictionary: build facts and deployment keys that
// belong to the installed copy, not to the program text (the error-tracking
// key, the environment name, version and build).
class BundleInfo {
 public:
  virtual ~BundleInfo() = default;

  // The value stored under `key`, of whatever kind; nothing when absent.
  virtual std::optional<nlohmann::json> value(const std::string& key) const = 0;

  // The value when it is a text, else nothing.
  std::optional<std::string> string(const std::string& key) const;

  // The running copy's info: the file named by QUORBEL_BUNDLE_INFO when that
  // is set, else "quorbel.info.json" in an installed copy's
  // <prefix>/share/quorbel, or beside the executable in a build tree. Read once.
  static const BundleInfo& main();
};

// Info read from one JSON object file. A missing or unreadable file, or one
// that is not an object, gives an empty dictionary: a copy without its info
// file simply has no deployment keys.
class JsonBundleInfo final : public BundleInfo {
 public:
  explicit JsonBundleInfo(const std::filesystem::path& file);
  explicit JsonBundleInfo(nlohmann::json values);

  // Where `main` looks: the environment override, else the running copy's
  // data folder (InstallLayout).
  static std::filesystem::path defaultPath();

  std::optional<nlohmann::json> value(const std::string& key) const override;

 private:
  nlohmann::json values_;
};

}  // namespace quorbel::platform
