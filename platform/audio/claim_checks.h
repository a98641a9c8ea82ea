#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/server_graph.h"

namespace quorbel::platform {

// What PulseAudio connections said of their process, checked in /proc (and,
// where two sandboxes hold a process of that pid and name, against the
// server's socket connections) once per connection, the first time it is
// listed or tapped (a look through /proc for a sandboxed one is too slow to
// repeat on every property read).
// Kept by either backend that carries PulseAudio connections, under its own
// lock.
class ClaimChecks {
 public:
  // The process, as this machine numbers it, that the claim is proven to
  // name; absent when nothing proves one. With `refused`, a refused claim is
  // added there as a log line, once per connection.
  std::optional<std::int32_t> proven(const audio_graph::ProcessClaim& claim,
                                     std::vector<std::string>* refused = nullptr);
  // The connection is gone; a new one under its number is checked anew.
  void forget(std::uint64_t connection) { checks_.erase(connection); }
  void clear() { checks_.clear(); }

 private:
  struct Result {
    std::optional<std::int32_t> process;
    std::string refusal;  // what was found instead, as a log line
    bool refusalLogged = false;
  };
  std::map<std::uint64_t, Result> checks_;
};

}  // namespace quorbel::platform
