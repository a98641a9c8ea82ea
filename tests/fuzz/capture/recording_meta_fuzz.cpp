// Sidecars and calendar replies are read from disk and from the network:
// any bytes must parse without crashing, and whatever parses must survive a
// write and a read unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desktop/capture/meeting_match.h"
#include "desktop/capture/recording_meta.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto meta = quorbel::RecordingMeta::parse(bytes)) {
    const auto again = quorbel::RecordingMeta::parse(meta->encode());
    if (!again || !(*again == *meta)) std::abort();
  }
  const auto reply = nlohmann::json::parse(bytes, nullptr, false);
  if (!reply.is_discarded()) {
    if (auto match = quorbel::MeetingMatch::decode(reply)) {
      if (quorbel::MeetingMatch::decode(match->encode()) != match) std::abort();
    }
  }
  return 0;
}
