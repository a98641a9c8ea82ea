#include "desktop/capture/aac_writer.h"

#include <algorithm>
#include <cstdio>
#include <iostream>

#include "desktop/capture/codec_log.h"
#include "desktop/capture/m4a_encoder.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/mathematics.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

namespace quorbel {

struct AacWriter::Converter {
  SwrContext* swr = nullptr;
  int rate = 0;
  ~Converter() { swr_free(&swr); }
};

AacWriter::AacWriter(const std::filesystem::path& url, CaptureReports reports)
    : reports_(std::move(reports)) {
  reports_.crumb("открыл файл записи", "encode", {{"частота", kFileRate}});
  try {
    file_ = std::make_unique<M4aEncoder>(url);
  } catch (const M4aError& e) {
    throw AacWriterError(e.what());
  }
}

AacWriter::~AacWriter() { close(); }

void AacWriter::append(std::span<const float> interleaved, int sourceRate) {
  if (interleaved.size() < 2 || sourceRate < 1) return;
  const std::size_t frames = interleaved.size() / 2;
  const auto count = static_cast<std::int64_t>(frames);
  std::vector<float> samples;
  {
    // A chunk larger than the bound still goes, alone.
    std::unique_lock lock(backlogMutex_);
    backlogShrank_.wait(lock, [&] {
      return backlogFrames_ == 0 || backlogFrames_ + count <= kMaxBacklogFrames;
    });
    backlogFrames_ += count;
    peakBacklogFrames_ = std::max(peakBacklogFrames_, backlogFrames_);
    if (spareChunks_.empty()) {
      ++chunkBuffersMade_;
    } else {
      samples = std::move(spareChunks_.back());
      spareChunks_.pop_back();
    }
  }
  samples.assign(interleaved.begin(), interleaved.end());
  queue_.post([this, samples = std::move(samples), frames, sourceRate, count]() mutable {
    write(samples, frames, sourceRate);
    {
      std::lock_guard lock(backlogMutex_);
      backlogFrames_ -= count;
      // A few are kept for the appends to come; what a burst behind a slow
      // encoder needed beyond them goes.
      if (spareChunks_.size() < kSpareChunks) spareChunks_.push_back(std::move(samples));
    }
    backlogShrank_.notify_all();
  });
}

std::int64_t AacWriter::chunkBuffersMade() const {
  std::lock_guard lock(backlogMutex_);
  return chunkBuffersMade_;
}

std::int64_t AacWriter::peakBacklogFrames() const {
  std::lock_guard lock(backlogMutex_);
  return peakBacklogFrames_;
}

void AacWriter::write(const std::vector<float>& interleaved, std::size_t frames, int rate) {
  if (!file_) return;
  left_.resize(frames);
  right_.resize(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    left_[i] = interleaved[2 * i];
    right_[i] = interleaved[2 * i + 1];
  }
  if (rate == kFileRate) {
    // What a converter still holds came before this chunk.
    flushConverter();
    converter_.reset();
    writePlanar(left_.data(), right_.data(), frames);
    return;
  }
  if (!convert(left_.data(), right_.data(), frames, rate, outLeft_, outRight_)) return;
  writePlanar(outLeft_.data(), outRight_.data(), outLeft_.size());
}

void AacWriter::writePlanar(const float* left, const float* right, std::size_t frames) {
  if (frames == 0) return;
  if (auto error = file_->write(left, right, frames)) noteFailure(*error);
  publishFrames();
}

void AacWriter::publishFrames() {
  frames_ = file_->committedFrames();
  framesFlag_.set(frames_);
}

bool AacWriter::convert(const float* left, const float* right, std::size_t frames, int rate,
                        std::vector<float>& outLeft, std::vector<float>& outRight) {
  if (!converter_ || sourceRate_ != rate) {
    // What the old converter still holds belongs to the file too.
    flushConverter();
    converter_.reset();
    auto next = std::make_unique<Converter>();
    AVChannelLayout stereo;
    av_channel_layout_default(&stereo, 2);
    const int made = swr_alloc_set_opts2(&next->swr, &stereo, AV_SAMPLE_FMT_FLTP, kFileRate,
                                         &stereo, AV_SAMPLE_FMT_FLTP, rate, 0, nullptr);
    if (made >= 0 && next->swr != nullptr && swr_init(next->swr) >= 0) {
      next->rate = rate;
      converter_ = std::move(next);
    }
    sourceRate_ = rate;
    reports_.crumb("частота входа изменилась", "encode", {{"стало", rate}, {"файл", kFileRate}});
  }
  if (!converter_) return false;
  // Room for the input plus what the resampler still holds from before.
  const std::int64_t capacity =
      av_rescale_rnd(swr_get_delay(converter_->swr, rate) + static_cast<std::int64_t>(frames),
                     kFileRate, rate, AV_ROUND_UP) + 1;
  outLeft.resize(static_cast<std::size_t>(capacity));
  outRight.resize(static_cast<std::size_t>(capacity));
  std::uint8_t* out[2] = {reinterpret_cast<std::uint8_t*>(outLeft.data()),
                          reinterpret_cast<std::uint8_t*>(outRight.data())};
  const std::uint8_t* in[2] = {reinterpret_cast<const std::uint8_t*>(left),
                               reinterpret_cast<const std::uint8_t*>(right)};
  const int got = swr_convert(converter_->swr, out, static_cast<int>(capacity), in,
                              static_cast<int>(frames));
  if (got < 0) {
    noteFailure(avErrorText(got));
    return false;
  }
  if (got == 0) return false;
  outLeft.resize(static_cast<std::size_t>(got));
  outRight.resize(static_cast<std::size_t>(got));
  return true;
}

void AacWriter::flushConverter() {
  if (!converter_ || !file_) return;
  const std::int64_t capacity =
      av_rescale_rnd(swr_get_delay(converter_->swr, converter_->rate), kFileRate,
                     converter_->rate, AV_ROUND_UP) + 1;
  if (capacity <= 1) return;
  outLeft_.resize(static_cast<std::size_t>(capacity));
  outRight_.resize(static_cast<std::size_t>(capacity));
  std::uint8_t* out[2] = {reinterpret_cast<std::uint8_t*>(outLeft_.data()),
                          reinterpret_cast<std::uint8_t*>(outRight_.data())};
  const int got = swr_convert(converter_->swr, out, static_cast<int>(capacity), nullptr, 0);
  if (got > 0) writePlanar(outLeft_.data(), outRight_.data(), static_cast<std::size_t>(got));
}

void AacWriter::noteFailure(const std::string& error) {
  const bool already = writeErr_;
  writeErr_ = true;
  brokenFlag_.set(true);
  if (!already) {
    reports_.error(AacWriterError(error), "encode.write",
                   {{"кадров_до_сбоя", frames_}, {"частота_входа", sourceRate_}});
  }
  if (frames_ == 0) {
    std::cerr << "aac write error: " << error << " format=" << M4aEncoder::formatDescription()
              << "\n";
  }
}

void AacWriter::close() {
  queue_.sync([this] {
    if (!file_) return;
    flushConverter();
    converter_.reset();
    auto error = file_->finish();
    publishFrames();
    if (error) noteFailure(*error);
    file_.reset();
  });
}

double AacWriter::seconds() {
  double value = 0;
  queue_.sync([&] { value = static_cast<double>(frames_) / kFileRate; });
  return value;
}

bool AacWriter::failed() {
  bool value = false;
  queue_.sync([&] { value = writeErr_; });
  return value;
}

}  // namespace quorbel
