#include "platform/workspace/bundle_info.h"

#include <cstdlib>
#include <fstream>

#include "platform/workspace/install_layout.h"

namespace quorbel::platform {

std::optional<std::string> BundleInfo::string(const std::string& key) const {
  auto v = value(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

const BundleInfo& BundleInfo::main() {
  static const JsonBundleInfo info(JsonBundleInfo::defaultPath());
  return info;
}

JsonBundleInfo::JsonBundleInfo(const std::filesystem::path& file) : values_(nlohmann::json::object()) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return;
  auto parsed = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_object()) values_ = std::move(parsed);
}

JsonBundleInfo::JsonBundleInfo(nlohmann::json values)
    : values_(values.is_object() ? std::move(values) : nlohmann::json::object()) {}

std::filesystem::path JsonBundleInfo::defaultPath() {
  if (const char* override = std::getenv("QUORBEL_BUNDLE_INFO"); override && *override) {
    return override;
  }
  return InstallLayout::running().dataDir() / "quorbel.info.json";
}

std::optional<nlohmann::json> JsonBundleInfo::value(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end() || it->is_null()) return std::nullopt;
  return *it;
}

}  // namespace quorbel::platform
