#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quorbel {

// The queue line of the status menu: its title and symbol name.
struct QueueHeadline {
  std::string title;
  std::string symbol;
  bool operator==(const QueueHeadline&) const = default;
};
QueueHeadline queueHeadline(int waiting, int refused, bool sending, bool loggedIn);

struct QueueRow {
  std::filesystem::path url;
  bool refused = false;
  bool operator==(const QueueRow&) const = default;
};
struct QueueRows {
  std::vector<QueueRow> rows;
  int more = 0;
};
// At most 8 rows: the latest refusals first (the last one first; up to 4
// when something waits), then the waiting recordings in queue order.
QueueRows queueOrder(const std::vector<std::filesystem::path>& waiting,
                     const std::vector<std::filesystem::path>& refused);

// A refused recording's manual-resend ladder as the menu reads it from the
// sidecar: (0, false) when it cannot be read.
struct ResendState {
  std::int64_t nextAt = 0;
  bool locked = false;
};
struct ResendRowText {
  std::string text;
  bool enabled = false;
  bool operator==(const ResendRowText&) const = default;
};
ResendRowText resendRow(ResendState state, std::int64_t now);
ResendState readResendState(const std::filesystem::path& recording);

// The status button's tool tip; empty for none.
std::string statusToolTip(bool iconSignedOut, int pending, int refused, bool loggedIn);

}  // namespace quorbel
