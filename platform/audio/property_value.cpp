#include "platform/audio/property_value.h"

namespace quorbel::platform {

AudioStreamBasicDescription floatFormat(double rate, std::uint32_t channels) {
  AudioStreamBasicDescription d;
  d.sampleRate = rate;
  d.formatID = fourCC("lpcm");
  d.formatFlags = 1 | 8;  // float, packed
  d.bytesPerPacket = 4 * channels;
  d.framesPerPacket = 1;
  d.bytesPerFrame = 4 * channels;
  d.channelsPerFrame = channels;
  d.bitsPerChannel = 32;
  return d;
}

OSStatus answerSize(OSStatus read, const PropertyValue& value, std::uint32_t& size) {
  if (read != status::ok) return read;
  size = value.isString ? static_cast<std::uint32_t>(sizeof(void*))
                        : static_cast<std::uint32_t>(value.bytes.size());
  return status::ok;
}

OSStatus answerData(OSStatus read, const PropertyValue& value, std::uint32_t& size, void* data) {
  if (read != status::ok) return read;
  if (value.isString) return status::badPropertySize;
  std::size_t n = value.bytes.size();
  if (size < n) {
    if (value.elementSize == 0) return status::badPropertySize;
    n = size / value.elementSize * value.elementSize;
  }
  if (n > 0) std::memcpy(data, value.bytes.data(), n);
  size = static_cast<std::uint32_t>(n);
  return status::ok;
}

OSStatus answerString(OSStatus read, const PropertyValue& value, std::optional<std::string>& text) {
  if (read != status::ok) return read;
  if (!value.isString) return status::badPropertySize;
  text = value.text;
  return status::ok;
}

}  // namespace quorbel::platform
