// The defaults file lives in the user's configuration folder, where other
// programs, sync tools and the user's editor write too: any bytes may be
// there when the application starts. Whatever the file holds must load (or
// load as empty) without an exception escaping; each key answers for one
// kind only (an integer also reads as a double); data reads back as the
// bytes it encodes; and everything storable that was read, written back
// through the application's own writer, reads the same from the new file,
// with no temporary file left beside it.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/defaults/json_file_defaults.h"

using quorbel::platform::JsonFileDefaults;
using quorbel::platform::UserDefaults;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::filesystem::path* g_folder = nullptr;

// A memory-backed folder where one exists: the writer flushes every save.
const std::filesystem::path& folder() {
  if (g_folder == nullptr) {
    const std::string base =
        ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : std::filesystem::temp_directory_path().string();
    std::string path = base + "/defaults-fuzz-XXXXXX";
    check(::mkdtemp(path.data()) != nullptr);
    g_folder = new std::filesystem::path(path);
    std::atexit([] { std::filesystem::remove_all(*g_folder); });
    // The loader's one warning per damaged file would drown the fuzzer's own lines.
    std::cerr.rdbuf(nullptr);
  }
  return *g_folder;
}

bool storable(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::boolean:
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
    case nlohmann::json::value_t::string:
      return true;
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
      for (const auto& item : v) {
        if (!storable(item)) return false;
      }
      return true;
    default:
      return false;
  }
}

// Every reader on one key: at most one kind answers.
void readOneKind(const UserDefaults& d, const std::string& key) {
  const auto value = d.value(key);
  check(d.contains(key) == value.has_value());
  const auto asBool = d.boolFor(key);
  const auto asInteger = d.integerFor(key);
  const auto asDouble = d.doubleFor(key);
  const auto asString = d.stringFor(key);
  const auto asData = d.dataFor(key);
  const auto asArray = d.arrayFor(key);
  const auto asDictionary = d.dictionaryFor(key);
  const int kinds = int{asBool.has_value()} + int{asDouble.has_value()} + int{asString.has_value()} +
                    int{asData.has_value()} + int{asArray.has_value()} + int{asDictionary.has_value()};
  check(kinds <= 1);
  if (asInteger) check(asDouble && *asDouble == static_cast<double>(*asInteger));
  if (asArray) check(*asArray == *value);
  if (asDictionary) check(*asDictionary == *value);
  if (asData) {
    check(UserDefaults::dataFromValue(UserDefaults::dataValue(*asData)) == *asData);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto file = folder() / "defaults.json";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  // The keys the file names, as far as it can be read, and the
  // application's own.
  std::map<std::string, nlohmann::json> named;
  const auto parsed = nlohmann::json::parse(data, data + size, nullptr, false);
  if (parsed.is_object()) {
    for (auto it = parsed.begin(); it != parsed.end(); ++it) named[it.key()] = it.value();
  }

  std::map<std::string, nlohmann::json> kept;
  {
    JsonFileDefaults defaults(file);
    for (const char* key : {"autoMode", "micUID", "telemetryEnabled", "language", "appChoices"}) {
      readOneKind(defaults, key);
    }
    for (const auto& [key, v] : named) {
      readOneKind(defaults, key);
      const auto value = defaults.value(key);
      if (value && storable(*value)) kept.emplace(key, *value);
    }
    if (kept.empty()) return 0;
    defaults.setValues(kept);
  }
  const JsonFileDefaults again(file);
  for (const auto& [key, value] : kept) check(again.value(key) == value);
  for (const auto& entry : std::filesystem::directory_iterator(folder())) {
    check(entry.path().filename() == "defaults.json");
  }
  return 0;
}
