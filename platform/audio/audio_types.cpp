#include "platform/audio/audio_types.h"

#include <cstring>

namespace quorbel::platform {

std::string fourCCText(std::uint32_t code) {
  std::string text(4, ' ');
  for (int i = 0; i < 4; ++i) {
    text[static_cast<std::size_t>(i)] = static_cast<char>((code >> (24 - 8 * i)) & 0xff);
  }
  return text;
}

std::optional<std::uint32_t> fourCCFromText(const std::string& text) {
  if (text.size() != 4) return std::nullopt;
  std::uint32_t code = 0;
  for (char c : text) code = (code << 8) | static_cast<unsigned char>(c);
  return code;
}

namespace {
constexpr std::size_t kHeader = 8;  // count and padding
}

std::vector<std::byte> encodeStreamConfiguration(const std::vector<AudioBuffer>& buffers) {
  std::vector<std::byte> out(kHeader + buffers.size() * sizeof(AudioBuffer));
  const auto count = static_cast<std::uint32_t>(buffers.size());
  std::memcpy(out.data(), &count, sizeof count);
  for (std::size_t i = 0; i < buffers.size(); ++i) {
    AudioBuffer record{buffers[i].numberChannels, buffers[i].dataByteSize, nullptr};
    std::memcpy(out.data() + kHeader + i * sizeof(AudioBuffer), &record, sizeof record);
  }
  return out;
}

std::optional<std::vector<AudioBuffer>> decodeStreamConfiguration(const std::byte* data,
                                                                  std::size_t size) {
  if (data == nullptr || size < sizeof(std::uint32_t)) return std::nullopt;
  std::uint32_t count = 0;
  std::memcpy(&count, data, sizeof count);
  if (count == 0) return std::vector<AudioBuffer>{};
  if (size < kHeader || (size - kHeader) / sizeof(AudioBuffer) < count) return std::nullopt;
  std::vector<AudioBuffer> out(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::memcpy(&out[i], data + kHeader + i * sizeof(AudioBuffer), sizeof(AudioBuffer));
    out[i].data = nullptr;
  }
  return out;
}

}  // namespace quorbel::platform
