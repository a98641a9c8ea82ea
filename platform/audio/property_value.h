#pragma once

// A property's value as the audio servers' backends read it from what they
// keep of their server, and the answers the audio seam's property reads
// give from it. One place for both real backends: they read different
// servers into the same shapes.

#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/audio_types.h"

namespace quorbel::platform {

struct PropertyValue {
  std::vector<std::byte> bytes;
  std::size_t elementSize = 0;  // 0: a scalar
  bool isString = false;
  std::optional<std::string> text;
};

template <class T>
void setScalar(PropertyValue& v, const T& value) {
  v.bytes.resize(sizeof(T));
  std::memcpy(v.bytes.data(), &value, sizeof(T));
}

template <class T>
void setArray(PropertyValue& v, const std::vector<T>& values) {
  v.bytes.resize(values.size() * sizeof(T));
  if (!values.empty()) std::memcpy(v.bytes.data(), values.data(), v.bytes.size());
  v.elementSize = sizeof(T);
}

inline void setText(PropertyValue& v, std::optional<std::string> text) {
  v.isString = true;
  v.text = std::move(text);
}

// Packed 32-bit float frames of `channels` at `rate`: what every stream of
// ours carries.
AudioStreamBasicDescription floatFormat(double rate, std::uint32_t channels);

// The scopes a server's objects answer in; others are unknown properties.
inline bool isGlobalish(std::uint32_t s) {
  return s == scope::global || s == scope::input || s == scope::output;
}

// The answers of getPropertyDataSize, getPropertyData and
// getPropertyString for a read that gave `read` and `value`.
OSStatus answerSize(OSStatus read, const PropertyValue& value, std::uint32_t& size);
OSStatus answerData(OSStatus read, const PropertyValue& value, std::uint32_t& size, void* data);
OSStatus answerString(OSStatus read, const PropertyValue& value, std::optional<std::string>& text);

}  // namespace quorbel::platform
