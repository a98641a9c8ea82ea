#include "platform/audio/sim/signal.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>
#include <stdexcept>

namespace quorbel::platform {

namespace {

std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Uniform in [-1, 1), a pure function of its arguments.
double noise(std::uint64_t seed, std::uint64_t index) {
  const std::uint64_t bits = mix(seed * 0x2545F4914F6CDD1DULL + index) >> 11;
  return static_cast<double>(bits) / 4503599627370496.0 - 1.0;  // 2^52
}

float speechAt(const Signal& s, double t) {
  if (t < 0) t = -t;
  // Phrases of 2.4 s: 2.0 s of syllables, then 0.4 s of pause.
  constexpr double phrase = 2.4;
  constexpr double talk = 2.0;
  constexpr double syllable = 0.25;
  const double inPhrase = std::fmod(t, phrase);
  if (inPhrase >= talk) return 0.0f;
  const auto syllableIndex = static_cast<std::uint64_t>(t / syllable);
  // About one syllable in six is left out, as speech has gaps.
  if (mix(s.seed ^ (syllableIndex * 0x9E37ULL)) % 6 == 0) return 0.0f;
  const double phase = std::fmod(t, syllable) / syllable;
  const double envelope = std::sin(std::numbers::pi * phase);
  const auto index = static_cast<std::uint64_t>(t * 48000.0);
  const double voiced = std::sin(2.0 * std::numbers::pi * 150.0 * t);
  const double value = 0.6 * voiced + 0.4 * noise(s.seed, index);
  return static_cast<float>(s.amplitude * envelope * envelope * value);
}

std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint16_t le16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

}  // namespace

Signal Signal::tone(double frequency, double amplitude) {
  Signal s;
  s.kind = Kind::tone;
  s.frequency = frequency;
  s.amplitude = amplitude;
  return s;
}

Signal Signal::speech(double amplitude, std::uint64_t seed) {
  Signal s;
  s.kind = Kind::speech;
  s.amplitude = amplitude;
  s.seed = seed;
  return s;
}

Signal Signal::wav(std::shared_ptr<const WavSound> sound, double gain) {
  Signal s;
  s.kind = Kind::wav;
  s.amplitude = gain;
  s.sound = std::move(sound);
  return s;
}

float Signal::valueAt(double seconds) const {
  switch (kind) {
    case Kind::silence:
      return 0.0f;
    case Kind::tone:
      return static_cast<float>(amplitude *
                                std::sin(2.0 * std::numbers::pi * frequency * seconds));
    case Kind::speech:
      return speechAt(*this, seconds);
    case Kind::wav: {
      if (!sound || sound->samples.empty() || sound->sampleRate <= 0) return 0.0f;
      const double length = static_cast<double>(sound->samples.size());
      double position = std::fmod(seconds * sound->sampleRate, length);
      if (position < 0) position += length;
      const auto i = static_cast<std::size_t>(position);
      const double frac = position - static_cast<double>(i);
      const float a = sound->samples[i];
      const float b = sound->samples[(i + 1) % sound->samples.size()];
      return static_cast<float>(amplitude * (a + (b - a) * frac));
    }
  }
  return 0.0f;
}

Signal Signal::fromJson(const nlohmann::json& value, const std::filesystem::path& base) {
  if (!value.is_object()) throw std::runtime_error("signal: not an object");
  const std::string kind = value.value("kind", "silence");
  const double amplitude = value.value("amplitude", 0.5);
  if (kind == "silence") return silence();
  if (kind == "tone") return tone(value.value("frequency", 440.0), amplitude);
  if (kind == "speech") return speech(amplitude, value.value("seed", std::uint64_t{1}));
  if (kind == "wav") {
    const std::string file = value.value("file", "");
    if (file.empty()) throw std::runtime_error("signal: wav without file");
    return wav(loadWav(base / file), value.value("amplitude", 1.0));
  }
  throw std::runtime_error("signal: unknown kind " + kind);
}

std::shared_ptr<const WavSound> loadWav(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("wav: cannot open " + file.string());
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
      std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
    throw std::runtime_error("wav: not a RIFF/WAVE file");
  }
  std::uint16_t format = 0, channels = 0, bits = 0;
  std::uint32_t rate = 0;
  const unsigned char* data = nullptr;
  std::size_t dataSize = 0;
  std::size_t pos = 12;
  while (pos + 8 <= bytes.size()) {
    const unsigned char* chunk = bytes.data() + pos;
    const std::size_t size = le32(chunk + 4);
    const std::size_t body = pos + 8;
    const std::size_t available = std::min(size, bytes.size() - body);
    if (std::memcmp(chunk, "fmt ", 4) == 0 && available >= 16) {
      format = le16(chunk + 8);
      channels = le16(chunk + 10);
      rate = le32(chunk + 12);
      bits = le16(chunk + 22);
      if (format == 0xFFFE && available >= 26) format = le16(chunk + 32);  // extensible
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      data = chunk + 8;
      dataSize = available;
    }
    pos = body + size + (size & 1);
  }
  if (data == nullptr || channels == 0 || rate == 0) throw std::runtime_error("wav: no audio");
  const bool isFloat = format == 3 && bits == 32;
  if (!isFloat && !(format == 1 && (bits == 8 || bits == 16 || bits == 24 || bits == 32))) {
    throw std::runtime_error("wav: unsupported sample format");
  }
  const std::size_t frameBytes = static_cast<std::size_t>(channels) * (bits / 8u);
  auto sound = std::make_shared<WavSound>();
  sound->sampleRate = rate;
  const std::size_t frames = dataSize / frameBytes;
  sound->samples.reserve(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    const unsigned char* p = data + i * frameBytes;
    float v = 0;
    if (isFloat) {
      std::memcpy(&v, p, 4);
    } else if (bits == 8) {
      v = static_cast<float>(static_cast<int>(p[0]) - 128) / 128.0f;
    } else if (bits == 16) {
      v = static_cast<float>(static_cast<std::int16_t>(le16(p))) / 32768.0f;
    } else if (bits == 24) {
      const auto raw = static_cast<std::int32_t>((static_cast<std::uint32_t>(p[0]) << 8) |
                                                 (static_cast<std::uint32_t>(p[1]) << 16) |
                                                 (static_cast<std::uint32_t>(p[2]) << 24));
      v = static_cast<float>(raw / 256) / 8388608.0f;
    } else {
      v = static_cast<float>(static_cast<double>(static_cast<std::int32_t>(le32(p))) /
                             2147483648.0);
    }
    sound->samples.push_back(v);
  }
  return sound;
}

void writeWav16(const std::filesystem::path& file, double sampleRate,
                const std::vector<float>& samples) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  auto put32 = [&](std::uint32_t v) {
    const std::array<char, 4> b{static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff),
                                static_cast<char>((v >> 16) & 0xff),
                                static_cast<char>((v >> 24) & 0xff)};
    out.write(b.data(), 4);
  };
  auto put16 = [&](std::uint16_t v) {
    const std::array<char, 2> b{static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff)};
    out.write(b.data(), 2);
  };
  const auto rate = static_cast<std::uint32_t>(sampleRate);
  const auto dataBytes = static_cast<std::uint32_t>(samples.size() * 2);
  out.write("RIFF", 4);
  put32(36 + dataBytes);
  out.write("WAVEfmt ", 8);
  put32(16);
  put16(1);
  put16(1);
  put32(rate);
  put32(rate * 2);
  put16(2);
  put16(16);
  out.write("data", 4);
  put32(dataBytes);
  for (float v : samples) {
    const float clipped = std::clamp(v, -1.0f, 1.0f);
    put16(static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(clipped * 32767.0f))));
  }
  if (!out) throw std::runtime_error("wav: cannot write " + file.string());
}

}  // namespace quorbel::platform
