#include "desktop/shell/status_queue.h"

#include <algorithm>
#include <limits>

#include "desktop/capture/sidecar_file.h"
#include "desktop/services/loc.h"

namespace quorbel {
namespace {

constexpr std::size_t maxRows = 8;

std::string text(const std::string& key, const std::vector<Loc::Arg>& args = {}) {
  return Loc::format(Loc::string(key), args);
}

// Whole seconds from a JSON number of any size: out-of-range values stick
// to the ends instead of wrapping.
std::int64_t clampedSeconds(const nlohmann::json& value) {
  constexpr auto low = std::numeric_limits<std::int64_t>::min();
  constexpr auto high = std::numeric_limits<std::int64_t>::max();
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(high) ? high : static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (!(d == d)) return 0;
    if (d >= 9.2e18) return high;
    if (d <= -9.2e18) return low;
    return static_cast<std::int64_t>(d);
  }
  return 0;
}

}  // namespace

QueueHeadline queueHeadline(int waiting, int refused, bool sending, bool loggedIn) {
  if (sending && waiting >= 1) {
    return {text("menu.sendingOf", {std::int64_t{1}, std::int64_t{waiting}}), "arrow.up.circle"};
  }
  if (waiting == 0 && refused >= 1) {
    return {text("menu.queueRefused", {std::int64_t{refused}}), "exclamationmark.triangle"};
  }
  if (loggedIn) return {text("menu.queuePending", {std::int64_t{waiting}}), "clock"};
  return {text("menu.queueWaitingLogin", {std::int64_t{waiting}}), "clock"};
}

QueueRows queueOrder(const std::vector<std::filesystem::path>& waiting,
                     const std::vector<std::filesystem::path>& refused) {
  QueueRows result;
  const std::size_t k = waiting.empty() ? 8 : 4;
  for (std::size_t i = 0; i < std::min(k, refused.size()); ++i) {
    result.rows.push_back({refused[refused.size() - 1 - i], true});
  }
  const std::size_t room = maxRows - result.rows.size();
  for (std::size_t i = 0; i < std::min(room, waiting.size()); ++i) {
    result.rows.push_back({waiting[i], false});
  }
  result.more = static_cast<int>(waiting.size() + refused.size() - result.rows.size());
  return result;
}

ResendRowText resendRow(ResendState state, std::int64_t now) {
  // A sidecar may hold any number: the difference saturates instead of
  // overflowing, so a far-off time reads as "send now" like any other
  // beyond the hour the ladder can ask for.
  std::int64_t wait = 0;
  if (__builtin_sub_overflow(state.nextAt, now, &wait)) {
    wait = state.nextAt < 0 ? std::numeric_limits<std::int64_t>::min()
                            : std::numeric_limits<std::int64_t>::max();
  }
  if (wait >= 1 && wait <= 3600) {
    const std::int64_t minutes = (wait + 59) / 60;
    return {text(state.locked ? "menu.resendLocked" : "menu.resendWait", {minutes}), false};
  }
  return {text("menu.resendNow"), true};
}

ResendState readResendState(const std::filesystem::path& recording) {
  const auto meta = readMeta(recording);
  if (!meta || !meta->upload || !meta->upload->is_object()) return {};
  const nlohmann::json& upload = *meta->upload;
  if (!readJournalFields(upload)) return {};
  ResendState state;
  if (auto it = upload.find("manualNextAt"); it != upload.end()) state.nextAt = clampedSeconds(*it);
  if (auto it = upload.find("manualLocked"); it != upload.end() && it->is_boolean()) {
    state.locked = it->get<bool>();
  }
  return state;
}

std::string statusToolTip(bool iconSignedOut, int pending, int refused, bool loggedIn) {
  if (iconSignedOut) return Loc::string("menu.login");
  if (pending + refused < 1) return {};
  return queueHeadline(pending, refused, false, loggedIn).title;
}

}  // namespace quorbel
