#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <vector>

#include "desktop/capture/audio_sink.h"
#include "desktop/capture/capture_reports.h"
#include "platform/runloop/locked.h"
#include "platform/runloop/thread_queue.h"

struct SwrContext;

namespace quorbel {

class M4aEncoder;

class AacWriterError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Writes one recording as stereo AAC (.m4a, 48000 Hz, 64000 bit/s): left
// the user's microphone, right the call's audio. Encoding runs on the
// writer's own serial queue; input at another rate is resampled to 48000 Hz.
// A write or conversion failure marks the writer failed for good and is
// reported once; later chunks are still tried.
//
// What waits for the encoder is bounded: an append that would take the
// backlog past kMaxBacklogFrames waits until the encoder has caught up to
// within it. Nothing is dropped here; a capture that the encoder cannot keep
// up with backs up into its own ring, which counts what it has to let go.
class AacWriter final : public AudioSink {
 public:
  static constexpr int kFileRate = 48000;
  // About 10 s of audio at 48000 Hz, under 4 MiB of samples.
  static constexpr std::int64_t kMaxBacklogFrames = 480'000;

  // Opens the file; throws AacWriterError when it cannot.
  explicit AacWriter(const std::filesystem::path& url,
                     CaptureReports reports = CaptureReports::telemetry());
  ~AacWriter() override;

  AacWriter(const AacWriter&) = delete;
  AacWriter& operator=(const AacWriter&) = delete;

  void append(std::span<const float> interleaved, int sourceRate) override;
  void close() override;
  double seconds() override;
  bool failed() override;

  // Non-blocking views for other threads; they may lag behind queued chunks.
  std::int64_t framesFlag() const { return framesFlag_.get(); }
  bool brokenFlag() const { return brokenFlag_.get(); }
  // The most frames that ever waited for the encoder at once.
  std::int64_t peakBacklogFrames() const;
  // Buffers ever made to hold chunks that wait for the encoder.
  std::int64_t chunkBuffersMade() const;

 private:
  struct Converter;

  void write(const std::vector<float>& interleaved, std::size_t frames, int rate);
  void writePlanar(const float* left, const float* right, std::size_t frames);
  // Converts to 48000 Hz; empty when the chunk is to be dropped.
  bool convert(const float* left, const float* right, std::size_t frames, int rate,
               std::vector<float>& outLeft, std::vector<float>& outRight);
  void flushConverter();
  void noteFailure(const std::string& error);
  void publishFrames();

  CaptureReports reports_;
  std::unique_ptr<M4aEncoder> file_;  // absent once closed
  std::int64_t frames_ = 0;
  bool writeErr_ = false;
  int sourceRate_ = 0;
  std::unique_ptr<Converter> converter_;
  std::vector<float> left_, right_, outLeft_, outRight_;  // reused buffers
  // Frames appended and not yet encoded, shared with the appending thread.
  mutable std::mutex backlogMutex_;
  std::condition_variable backlogShrank_;
  std::int64_t backlogFrames_ = 0;
  std::int64_t peakBacklogFrames_ = 0;
  // Chunk buffers the encoder is done with, for the next appends: a new
  // buffer for every 30-ms chunk, of every chunk's size, freed on the
  // encoder's thread, is churn the allocator pays for all call long.
  static constexpr std::size_t kSpareChunks = 8;
  std::vector<std::vector<float>> spareChunks_;
  std::int64_t chunkBuffersMade_ = 0;
  platform::Locked<bool> brokenFlag_{false};
  platform::Locked<std::int64_t> framesFlag_{0};
  // Last: the queue's thread stops before the state it uses goes away.
  platform::ThreadQueue queue_{"com.quorbel.aac"};
};

}  // namespace quorbel
