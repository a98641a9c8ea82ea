#pragma once

#include <filesystem>
#include <vector>

namespace quorbel::test {

// A recording read back through libavformat and libavcodec.
struct DecodedAudio {
  int sampleRate = 0;
  int channels = 0;
  std::vector<float> left;
  std::vector<float> right;
};

// Throws std::runtime_error when the file cannot be opened or decoded.
DecodedAudio decodeAudioFile(const std::filesystem::path& file);

// Power of one frequency in a stretch of samples (Goertzel), normalised so
// that a sine of amplitude A gives about A.
double tonePower(const std::vector<float>& samples, std::size_t from, std::size_t count,
                 double frequency, double rate);

// Interleaved pairs: a tone on the left, another on the right.
std::vector<float> twoTones(double leftHz, double rightHz, double rate, std::size_t frames,
                            std::size_t firstFrame = 0, float amplitude = 0.4f);

}  // namespace quorbel::test
