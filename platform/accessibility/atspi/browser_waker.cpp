#include "platform/accessibility/atspi/browser_waker.h"

#include <algorithm>
#include <cctype>

namespace quorbel::platform {
namespace {

constexpr double firstRetry = 1.0;
constexpr double longestRetry = 60.0;
// A long life of many browser starts keeps no more than this many names.
constexpr std::size_t keptInstances = 1024;

bool isChromiumToolkit(const std::string& toolkit) {
  return std::equal(toolkit.begin(), toolkit.end(), std::string_view("chromium").begin(),
                    std::string_view("chromium").end(),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

}  // namespace

bool BrowserWaker::due(const std::string& instance) const {
  if (settled_.contains(instance)) return false;
  const auto silent = silent_.find(instance);
  return silent == silent_.end() || clock_.uptime() >= silent->second.at;
}

bool BrowserWaker::offer(const std::string& instance, Questions& questions) {
  if (!due(instance)) return false;
  const std::optional<std::string> toolkit = questions.toolkit();
  if (!toolkit) {
    if (silent_.size() >= keptInstances && !silent_.contains(instance)) silent_.clear();
    Retry& retry = silent_[instance];
    retry.backoff = retry.backoff == 0 ? firstRetry : std::min(2 * retry.backoff, longestRetry);
    retry.at = clock_.uptime() + retry.backoff;
    return false;
  }
  silent_.erase(instance);
  if (settled_.size() >= keptInstances) settled_.clear();
  settled_.insert(instance);
  if (!isChromiumToolkit(*toolkit)) return false;
  questions.wake();
  ++wakes_;
  return true;
}

}  // namespace quorbel::platform
