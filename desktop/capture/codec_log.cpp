#include "desktop/capture/codec_log.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

namespace quorbel {

void silenceCodecLog() { av_log_set_level(AV_LOG_QUIET); }

std::string avErrorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

}  // namespace quorbel
