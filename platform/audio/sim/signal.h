#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorbel::platform {

// A recorded sound, loaded once and shared by every signal that plays it.
struct WavSound {
  double sampleRate = 0;
  // First channel only, as floats in [-1, 1].
  std::vector<float> samples;
};

// Reads a PCM WAV file (8/16/24/32-bit integer or 32-bit float, any number
// of channels; the first channel is kept). Throws std::runtime_error.
std::shared_ptr<const WavSound> loadWav(const std::filesystem::path& file);
// Writes a mono 16-bit PCM WAV file, for fixtures.
void writeWav16(const std::filesystem::path& file, double sampleRate,
                const std::vector<float>& samples);

// What a simulated microphone hears or a simulated process plays. A signal
// is a pure function of time, so any rate and any cycle size sample it alike.
struct Signal {
  enum class Kind { silence, tone, speech, wav };

  Kind kind = Kind::silence;
  double frequency = 440.0;  // tone
  double amplitude = 0.5;    // peak of tone and speech; gain of wav
  std::uint64_t seed = 1;    // speech
  std::shared_ptr<const WavSound> sound;  // wav, played in a loop

  static Signal silence() { return {}; }
  static Signal tone(double frequency, double amplitude);
  // Noise shaped into syllables of about a quarter second, in phrases with
  // pauses between them: loud enough to count as talk, never periodic.
  static Signal speech(double amplitude, std::uint64_t seed = 1);
  static Signal wav(std::shared_ptr<const WavSound> sound, double gain = 1.0);

  float valueAt(double seconds) const;

  // {"kind": "silence" | "tone" | "speech" | "wav", "frequency", "amplitude",
  //  "seed", "file" (relative to `base`)}. Throws std::runtime_error.
  static Signal fromJson(const nlohmann::json& value, const std::filesystem::path& base);
};

}  // namespace quorbel::platform
