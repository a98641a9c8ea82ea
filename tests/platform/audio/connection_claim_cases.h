#pragma once

// A browser's audio service records over one sound-server connection and
// plays the far side over another, both naming the same process about
// themselves. The same facts on every audio backend that carries
// PulseAudio connections: when does a tap on the recording connection take
// the playing one too?

#include <optional>
#include <string>
#include <vector>

namespace quorbel::test {

// What a connection says of its process (absent: says nothing).
struct ClaimedProcess {
  std::optional<std::string> pid;
  std::optional<std::string> binary;
};

struct ConnectionClaimCase {
  const char* what;
  ClaimedProcess holder;   // the connection that holds the microphone
  ClaimedProcess sibling;  // the one that plays
  bool onStreams;          // said on their streams rather than the connections
  bool holderHolds;        // what /proc says of each claim
  bool siblingHolds;
  bool siblingTapped;
};

inline const std::vector<ConnectionClaimCase>& connectionClaimCases() {
  const ClaimedProcess browser{"900", "chromium"};
  static const std::vector<ConnectionClaimCase> cases{
      {"the same program's playing connection", browser, browser, false, true, true, true},
      {"its claim only on its streams", browser, browser, true, true, true, true},
      {"its playing connection opened after an update", browser, {"900", "chromium (deleted)"},
       false, true, true, true},
      {"claims that /proc refutes", browser, browser, false, false, false, false},
      {"the holder's own claim refuted", browser, browser, false, false, true, false},
      {"the sibling's claim refuted", browser, browser, false, true, false, false},
      {"the same pid under another name", browser, {"900", "player"}, false, true, true, false},
      {"the same name under another pid", browser, {"901", "chromium"}, false, true, true, false},
      {"a holder that claims no pid", {std::nullopt, "chromium"}, browser, false, true, true,
       false},
      {"a pid that is no number", {"9x0", "chromium"}, {"9x0", "chromium"}, false, true, true,
       false},
      {"a pid of zero", {"0", "chromium"}, {"0", "chromium"}, false, true, true, false},
  };
  return cases;
}

}  // namespace quorbel::test
