#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;
struct AVIOContext;

namespace quorbel {

class M4aError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// AAC at 48000 Hz stereo, 64000 bit/s, in a fragmented MPEG-4 file: the
// header goes out first and every second of audio follows as a fragment of
// its own, so a file cut short by a crash keeps everything up to its last
// whole fragment. Not thread-safe: one owner thread.
class M4aEncoder {
 public:
  static constexpr int kRate = 48000;
  static constexpr int kChannels = 2;
  static constexpr int kBitRate = 64000;

  // Creates (or replaces) the file, private to the user. Throws M4aError.
  explicit M4aEncoder(const std::filesystem::path& path);
  ~M4aEncoder();
  M4aEncoder(const M4aEncoder&) = delete;
  M4aEncoder& operator=(const M4aEncoder&) = delete;

  // Takes planar samples at 48000 Hz. Absent on success, else the error.
  std::optional<std::string> write(const float* left, const float* right, std::size_t frames);
  // Encodes what is buffered, ends the file and closes it. Idempotent.
  std::optional<std::string> finish();

  // Frames that reached the file in whole fragments.
  std::int64_t committedFrames() const { return committed_; }
  static std::string formatDescription();

 private:
  std::optional<std::string> encodeFrame(std::size_t frames);
  std::optional<std::string> drainPackets();
  std::optional<std::string> cutFragment();
  void release();

  int fd_ = -1;
  AVFormatContext* format_ = nullptr;
  AVCodecContext* codec_ = nullptr;
  AVIOContext* io_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  std::vector<float> pendingLeft_;
  std::vector<float> pendingRight_;
  std::int64_t sent_ = 0;          // frames handed to the encoder
  std::int64_t committed_ = 0;     // frames in fragments that reached the file
  std::int64_t uncommitted_ = 0;   // frames since the last fragment
  int fragmentsSinceSync_ = 0;
  bool finished_ = false;
};

}  // namespace quorbel
