// How much audio a recording really plays, read through libavformat.
#include "desktop/capture/recordings_store.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace quorbel {

std::optional<double> RecordingsStore::playableSeconds(const std::filesystem::path& url) {
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, url.c_str(), nullptr, nullptr) < 0) return std::nullopt;
  std::optional<double> seconds;
  const int stream = avformat_find_stream_info(format, nullptr) >= 0
                         ? av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0)
                         : -1;
  if (stream >= 0 && format->streams[stream]->codecpar->sample_rate > 0) {
    const AVStream* st = format->streams[stream];
    // Count what the packets really hold: a file cut short by a crash has
    // no trustworthy total in its header.
    std::int64_t ticks = 0;
    AVPacket* packet = av_packet_alloc();
    while (packet != nullptr && av_read_frame(format, packet) >= 0) {
      if (packet->stream_index == stream && packet->duration > 0) ticks += packet->duration;
      av_packet_unref(packet);
    }
    av_packet_free(&packet);
    const double rate = st->codecpar->sample_rate;
    const double frames = static_cast<double>(ticks) * av_q2d(st->time_base) * rate -
                          static_cast<double>(st->codecpar->initial_padding);
    seconds = std::max(0.0, frames) / rate;
  }
  avformat_close_input(&format);
  return seconds;
}

}  // namespace quorbel
