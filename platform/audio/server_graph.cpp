#include "platform/audio/server_graph.h"

#include <charconv>

namespace quorbel::platform::audio_graph {

namespace {

const std::string* findProp(const Props& props, const std::string& key) {
  auto it = props.find(key);
  return it == props.end() ? nullptr : &it->second;
}

}  // namespace

std::optional<std::int64_t> intProp(const Props& props, const std::string& key) {
  const std::string* text = findProp(props, key);
  if (text == nullptr || text->empty()) return std::nullopt;
  std::int64_t value = 0;
  const char* begin = text->data();
  const char* end = begin + text->size();
  const auto [rest, error] = std::from_chars(begin, end, value);
  if (error != std::errc() || rest != end) return std::nullopt;
  return value;
}

std::optional<std::string> textProp(const Props& props, const std::string& key) {
  const std::string* text = findProp(props, key);
  if (text == nullptr || text->empty()) return std::nullopt;
  return *text;
}

bool boolProp(const Props& props, const std::string& key) {
  const std::string* text = findProp(props, key);
  return text != nullptr && (*text == "true" || *text == "1");
}

}  // namespace quorbel::platform::audio_graph
