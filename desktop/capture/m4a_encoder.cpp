#include "desktop/capture/m4a_encoder.h"
#include "desktop/capture/codec_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

namespace quorbel {

namespace {

constexpr int kFrameSize = 1024;          // AAC frame
constexpr std::int64_t kFragmentFrames = 48000;  // one second per fragment
constexpr int kFragmentsPerSync = 10;     // start writing back every ten seconds
constexpr int kIOBufferSize = 64 * 1024;


int writeAll(void* opaque, std::uint8_t* data, int size) {
  const int fd = *static_cast<int*>(opaque);
  int done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, static_cast<std::size_t>(size - done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return AVERROR(errno);
    }
    done += static_cast<int>(n);
  }
  return size;
}

std::int64_t seekFile(void* opaque, std::int64_t offset, int whence) {
  const int fd = *static_cast<int*>(opaque);
  if (whence == AVSEEK_SIZE) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? st.st_size : AVERROR(errno);
  }
  const off_t at = ::lseek(fd, offset, whence & ~AVSEEK_FORCE);
  return at < 0 ? AVERROR(errno) : at;
}

// The .m4a is created private to the user and never through a link.
int openPrivate(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
}

}  // namespace

M4aEncoder::M4aEncoder(const std::filesystem::path& path) {
  bool created = false;
  auto fail = [&](const std::string& what) {
    release();
    // A stub that never got its header would later pass for a recording
    // broken in the middle: an encoder that cannot open leaves no file.
    if (created) ::unlink(path.c_str());
    throw M4aError(what);
  };
  fd_ = openPrivate(path);
  if (fd_ < 0) fail(std::string(std::strerror(errno)));
  created = true;
  ::fchmod(fd_, 0600);  // a file that existed keeps no wider rights

  const AVCodec* aac = avcodec_find_encoder(AV_CODEC_ID_AAC);
  if (aac == nullptr) fail("no AAC encoder");
  codec_ = avcodec_alloc_context3(aac);
  if (codec_ == nullptr) fail("cannot allocate the encoder");
  codec_->sample_fmt = AV_SAMPLE_FMT_FLTP;
  codec_->sample_rate = kRate;
  codec_->bit_rate = kBitRate;
  codec_->time_base = AVRational{1, kRate};
  av_channel_layout_default(&codec_->ch_layout, kChannels);
  // FFmpeg's default quantizer search ("twoloop") codes steady tones at this
  // bit rate with noise around them, 10 to 30 dB under the tone, and does so
  // by chance of what else the samples carry: a tone computed in float (a
  // far side from a PipeWire tap, a browser's oscillator) came out rough
  // where the same tone in 16-bit steps did not. The plain search keeps
  // both at the encoder's own floor, and costs less.
  if (codec_->priv_data != nullptr) av_opt_set(codec_->priv_data, "aac_coder", "fast", 0);

  if (avformat_alloc_output_context2(&format_, nullptr, "ipod", nullptr) < 0 || !format_) {
    fail("cannot make an m4a muxer");
  }
  if (format_->oformat->flags & AVFMT_GLOBALHEADER) codec_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (int err = avcodec_open2(codec_, aac, nullptr); err < 0) fail(avErrorText(err));

  AVStream* stream = avformat_new_stream(format_, nullptr);
  if (stream == nullptr) fail("cannot add the audio stream");
  stream->time_base = AVRational{1, kRate};
  if (int err = avcodec_parameters_from_context(stream->codecpar, codec_); err < 0) {
    fail(avErrorText(err));
  }

  auto* buffer = static_cast<std::uint8_t*>(av_malloc(kIOBufferSize));
  if (buffer == nullptr) fail("out of memory");
  io_ = avio_alloc_context(buffer, kIOBufferSize, 1, &fd_, nullptr, writeAll, seekFile);
  if (io_ == nullptr) {
    av_free(buffer);
    fail("out of memory");
  }
  format_->pb = io_;
  format_->flags |= AVFMT_FLAG_CUSTOM_IO;

  AVDictionary* options = nullptr;
  av_dict_set(&options, "movflags", "frag_custom+empty_moov+default_base_moof", 0);
  const int err = avformat_write_header(format_, &options);
  av_dict_free(&options);
  if (err < 0) fail(avErrorText(err));
  avio_flush(io_);
  if (io_->error < 0) fail(avErrorText(io_->error));

  frame_ = av_frame_alloc();
  packet_ = av_packet_alloc();
  if (frame_ == nullptr || packet_ == nullptr) fail("out of memory");
  frame_->format = AV_SAMPLE_FMT_FLTP;
  frame_->sample_rate = kRate;
  frame_->nb_samples = kFrameSize;
  av_channel_layout_default(&frame_->ch_layout, kChannels);
  if (int e = av_frame_get_buffer(frame_, 0); e < 0) fail(avErrorText(e));
  pendingLeft_.reserve(kFrameSize);
  pendingRight_.reserve(kFrameSize);
}

M4aEncoder::~M4aEncoder() {
  finish();
  release();
}

void M4aEncoder::release() {
  if (frame_ != nullptr) av_frame_free(&frame_);
  if (packet_ != nullptr) av_packet_free(&packet_);
  if (codec_ != nullptr) avcodec_free_context(&codec_);
  if (format_ != nullptr) {
    format_->pb = nullptr;
    avformat_free_context(format_);
    format_ = nullptr;
  }
  if (io_ != nullptr) {
    av_freep(&io_->buffer);
    avio_context_free(&io_);
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

std::string M4aEncoder::formatDescription() {
  return "48000 Hz, 2 ch, 32-bit float, non-interleaved -> AAC 64000 bit/s";
}

std::optional<std::string> M4aEncoder::write(const float* left, const float* right,
                                             std::size_t frames) {
  if (finished_) return "file already closed";
  std::optional<std::string> firstError;
  std::size_t at = 0;
  while (at < frames) {
    const std::size_t take = std::min(frames - at, kFrameSize - pendingLeft_.size());
    pendingLeft_.insert(pendingLeft_.end(), left + at, left + at + take);
    pendingRight_.insert(pendingRight_.end(), right + at, right + at + take);
    at += take;
    if (pendingLeft_.size() == static_cast<std::size_t>(kFrameSize)) {
      auto error = encodeFrame(kFrameSize);
      if (error && !firstError) firstError = error;
    }
  }
  return firstError;
}

std::optional<std::string> M4aEncoder::encodeFrame(std::size_t frames) {
  if (int err = av_frame_make_writable(frame_); err < 0) return avErrorText(err);
  frame_->nb_samples = static_cast<int>(frames);
  std::memcpy(frame_->data[0], pendingLeft_.data(), frames * sizeof(float));
  std::memcpy(frame_->data[1], pendingRight_.data(), frames * sizeof(float));
  pendingLeft_.clear();
  pendingRight_.clear();
  frame_->pts = sent_;
  sent_ += static_cast<std::int64_t>(frames);
  if (int err = avcodec_send_frame(codec_, frame_); err < 0) return avErrorText(err);
  uncommitted_ += static_cast<std::int64_t>(frames);
  if (auto error = drainPackets()) return error;
  if (uncommitted_ >= kFragmentFrames) return cutFragment();
  return std::nullopt;
}

std::optional<std::string> M4aEncoder::drainPackets() {
  for (;;) {
    const int got = avcodec_receive_packet(codec_, packet_);
    if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return std::nullopt;
    if (got < 0) return avErrorText(got);
    packet_->stream_index = 0;
    av_packet_rescale_ts(packet_, codec_->time_base, format_->streams[0]->time_base);
    const int err = av_write_frame(format_, packet_);
    av_packet_unref(packet_);
    if (err < 0) return avErrorText(err);
  }
}

std::optional<std::string> M4aEncoder::cutFragment() {
  const std::int64_t frames = uncommitted_;
  uncommitted_ = 0;
  const int err = av_write_frame(format_, nullptr);
  avio_flush(io_);
  if (err < 0 || io_->error < 0) {
    const int code = io_->error < 0 ? io_->error : err;
    // Forget the failure so later fragments get their own chance.
    io_->error = 0;
    return avErrorText(code);
  }
  committed_ += frames;
  if (++fragmentsSinceSync_ >= kFragmentsPerSync) {
    // Starts the write-back without waiting for it: the journalled file
    // system then commits the new length after the data, so a power loss
    // costs seconds of audio at most, and encoding never stalls on the disk.
    fragmentsSinceSync_ = 0;
    ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
  }
  return std::nullopt;
}

std::optional<std::string> M4aEncoder::finish() {
  if (finished_ || format_ == nullptr) return std::nullopt;
  finished_ = true;
  std::optional<std::string> firstError;
  auto note = [&](std::optional<std::string> error) {
    if (error && !firstError) firstError = std::move(error);
  };
  if (!pendingLeft_.empty()) note(encodeFrame(pendingLeft_.size()));
  if (int err = avcodec_send_frame(codec_, nullptr); err < 0) note(avErrorText(err));
  note(drainPackets());
  note(cutFragment());
  if (int err = av_write_trailer(format_); err < 0) note(avErrorText(err));
  avio_flush(io_);
  if (io_->error < 0) note(avErrorText(io_->error));
  if (::fsync(fd_) != 0 && !firstError) note(std::string(std::strerror(errno)));
  release();
  return firstError;
}

}  // namespace quorbel
