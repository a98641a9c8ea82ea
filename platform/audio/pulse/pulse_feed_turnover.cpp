// Feeds of a capture that end while the capture goes on: what they still
// hold is heard to its end, and the one that takes over starts from there.
#include <functional>
#include <string>

#include "platform/audio/pulse/pulse_impl.h"

namespace quorbel::platform {

void retireFeed(PulseCapture& c, std::unique_ptr<PulseFeed> feed) {
  if (!feed) return;
  releasePulseStream(feed->stream);
  if (c.timing) c.timing->ended(feed->id);
}

RemakeSchedule::Source remakeSource(const pa::DeviceEntry* source) {
  if (source == nullptr) return {};
  std::string shape = source->name + '\n' + source->description + '\n' +
                      std::to_string(source->channels) + '\n' + std::to_string(source->rate);
  for (const auto& [key, value] : source->props) shape += '\n' + key + '=' + value;
  return {source->index, std::hash<std::string>{}(shape)};
}

}  // namespace quorbel::platform
