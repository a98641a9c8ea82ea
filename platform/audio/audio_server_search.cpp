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
  std::vector<std::string> sockets;
  for (const AudioConnector& connector : connectors_) sockets.push_back(connector.socket);
  tries_.lost();
  sockets_ = std::make_unique<SocketWatch>(std::move(sockets), [this] { tries_.serverAppeared(); });
}

AudioServerSearch::~AudioServerSearch() {
  tries_.stop();
  sockets_.reset();
}

bool AudioServerSearch::tryAll() {
  auto answer = connectFirst(connectors_, timeout_, log_);
  if (!answer) return false;
  found_(std::move(*answer));
  return true;
}

}  // namespace quorbel::platform
