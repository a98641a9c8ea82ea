#include "platform/audio/audio_server_search.h"

#include <utility>

namespace quorbel::platform {

std::optional<FirstAnswer> connectFirst(const std::vector<AudioConnector>& connectors,
                                        double timeout, const AudioLog& log) {
  for (const AudioConnector& connector : connectors) {
    if (auto audio = connector.connect(timeout, log)) {
      return FirstAnswer{connector.name, std::move(*audio)};
    }
  }
  return std::nullopt;
}

AudioServerSearch::AudioServerSearch(Scheduler& queue, std::vector<AudioConnector> connectors,
                                     double timeout, AudioLog log, Found found)
    : connectors_(std::move(connectors)),
      timeout_(timeout),
      log_(std::move(log)),
      found_(std::move(found)),
      tries_(queue, [this] { return tryAll(); }) {
  tries_.lost();
}

AudioServerSearch::~AudioServerSearch() { tries_.stop(); }

bool AudioServerSearch::tryAll() {
  auto answer = connectFirst(connectors_, timeout_, log_);
  if (!answer) return false;
  found_(std::move(*answer));
  return true;
}

}  // namespace quorbel::platform
