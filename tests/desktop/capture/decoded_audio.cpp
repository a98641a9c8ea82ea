#include "tests/desktop/capture/decoded_audio.h"

#include <cmath>
#include <numbers>
#include <stdexcept>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace quorbel::test {

DecodedAudio decodeAudioFile(const std::filesystem::path& file) {
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, file.c_str(), nullptr, nullptr) < 0) {
    throw std::runtime_error("cannot open " + file.string());
  }
  DecodedAudio out;
  AVCodecContext* codec = nullptr;
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  auto cleanup = [&] {
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
    avformat_close_input(&format);
  };
  try {
    if (avformat_find_stream_info(format, nullptr) < 0) throw std::runtime_error("no stream info");
    const int stream = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (stream < 0) throw std::runtime_error("no audio stream");
    const AVCodecParameters* par = format->streams[stream]->codecpar;
    const AVCodec* decoder = avcodec_find_decoder(par->codec_id);
    codec = avcodec_alloc_context3(decoder);
    avcodec_parameters_to_context(codec, par);
    if (avcodec_open2(codec, decoder, nullptr) < 0) throw std::runtime_error("no decoder");
    out.sampleRate = par->sample_rate;
    out.channels = par->ch_layout.nb_channels;
    auto take = [&] {
      while (avcodec_receive_frame(codec, frame) == 0) {
        if (frame->format != AV_SAMPLE_FMT_FLTP) throw std::runtime_error("unexpected format");
        const auto* l = reinterpret_cast<const float*>(frame->data[0]);
        const auto* r = reinterpret_cast<const float*>(frame->data[out.channels > 1 ? 1 : 0]);
        out.left.insert(out.left.end(), l, l + frame->nb_samples);
        out.right.insert(out.right.end(), r, r + frame->nb_samples);
      }
    };
    while (av_read_frame(format, packet) >= 0) {
      if (packet->stream_index == stream) avcodec_send_packet(codec, packet);
      av_packet_unref(packet);
      take();
    }
    avcodec_send_packet(codec, nullptr);
    take();
  } catch (...) {
    cleanup();
    throw;
  }
  cleanup();
  return out;
}

double tonePower(const std::vector<float>& samples, std::size_t from, std::size_t count,
                 double frequency, double rate) {
  const double w = 2.0 * std::numbers::pi * frequency / rate;
  const double coeff = 2.0 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (std::size_t i = from; i < from + count && i < samples.size(); ++i) {
    const double s0 = samples[i] + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  return 2.0 * std::sqrt(std::max(0.0, power)) / static_cast<double>(count);
}

std::vector<float> twoTones(double leftHz, double rightHz, double rate, std::size_t frames,
                            std::size_t firstFrame, float amplitude) {
  std::vector<float> out(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(firstFrame + i) / rate;
    out[2 * i] = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * leftHz * t));
    out[2 * i + 1] = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * rightHz * t));
  }
  return out;
}

}  // namespace quorbel::test
