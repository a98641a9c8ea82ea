#include "desktop/capture/codec_log.h"

extern "C" {
#include <libavutil/log.h>
}

namespace quorbel {

void silenceCodecLog() { av_log_set_level(AV_LOG_QUIET); }

}  // namespace quorbel
