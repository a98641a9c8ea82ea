// Feeds of a capture that end while the capture goes on: what they still
// hold is heard to its end, and the one that takes over starts from there.
#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <system_error>

#include "platform/audio/capture_timing.h"

namespace quorbel::platform {

namespace {

// The feed a new one for `buffer` (and, in the tap's, `sinkInput`) takes
// over from: still in its place (an input followed to where it moved), or
// retired a moment before.
const CaptureFeed* predecessor(const CaptureTiming& c, std::size_t buffer, std::uint32_t sinkInput) {
  if (sinkInput == kNoSinkInput) {
    if (buffer < c.mics.size() && c.mics[buffer]) return c.mics[buffer].get();
  } else if (auto it = c.taps.find(sinkInput); it != c.taps.end()) {
    return it->second.get();
  }
  for (auto it = c.retiring.rbegin(); it != c.retiring.rend(); ++it) {
    if (it->buffer == buffer && it->feed->sinkInput == sinkInput) return it->feed.get();
  }
  return nullptr;
}

}  // namespace

std::unique_ptr<CaptureFeed> newFeed(CaptureTiming& c, std::size_t channels, std::uint32_t sinkInput,
                                   std::size_t buffer) {
  // Heard at the recording's delay, raised or not: a stream made again
  // after its own ended, beside a side not heard yet, has nobody else to
  // raise it, and heard sooner it would sound over what its retired self
  // still holds and ahead of the other side.
  double delay = c.startDelay;
  for (const auto& mic : c.mics) delay = std::max(delay, mic ? mic->follower.target() : 0.0);
  for (const auto& [input, tapped] : c.taps) delay = std::max(delay, tapped->follower.target());
  for (const auto& retired : c.retiring) delay = std::max(delay, retired.feed->follower.target());
  // A tapped input's is the spare made ahead: a follower's buffers take
  // long to make on a loaded machine, while the server plays on unheard.
  std::unique_ptr<CaptureFeed> feed;
  if (sinkInput != kNoSinkInput && c.spareTap && c.spareTap->follower.channels() == channels) {
    feed = std::move(c.spareTap);
    feed->follower.raiseTarget(delay);
  } else {
    feed = std::make_unique<CaptureFeed>(channels, c.rate, delay);
  }
  // Made beside another side heard already, it joins that side's delay.
  // The one it takes over from is no other side: what that held goes out
  // before it, where it would have been heard.
  // Nor does one that takes over from a stream made with the recording and
  // not heard yet (a source that posts in blocks, moved or made anew
  // before its first block was heard): it stands in for that one, and what
  // it brings is no stale backlog.
  const CaptureFeed* before = predecessor(c, buffer, sinkInput);
  bool heard = false;
  for (const auto& mic : c.mics) heard = heard || (mic && mic.get() != before && mic->follower.heard());
  for (const auto& [input, tapped] : c.taps) heard = heard || (tapped.get() != before && tapped->follower.heard());
  const bool standsIn = before != nullptr && !before->follower.joined() && !before->follower.heard();
  if (heard && !standsIn) feed->follower.join();
  if (before != nullptr && before->follower.showedBlocks()) feed->follower.postsInBlocks();
  feed->timing = &c;
  feed->sinkInput = sinkInput;
  return feed;
}

// Made on a thread of its own: a follower's buffers take tens of
// milliseconds to make on a loaded machine, and the loop's thread meanwhile
// neither sends the server what it was asked (a moved input's new monitor
// stream) nor reads the first frames of a stream made a moment before.
void keepSpareTap(CaptureTiming& c) {
  if (!c.hasTap || c.spareTap) return;
  if (!c.nextSpareTap.valid()) {
    auto make = [rate = c.rate, delay = c.startDelay] { return std::make_unique<CaptureFeed>(2, rate, delay); };
    try {
      c.nextSpareTap = std::async(std::launch::async, make);
    } catch (const std::system_error&) {
      c.spareTap = make();  // no thread to be had: made here, late rather than never
    }
    return;
  }
  if (c.nextSpareTap.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
    c.spareTap = c.nextSpareTap.get();
  }
}

void retireFeed(CaptureTiming& c, std::unique_ptr<CaptureFeed> feed, std::size_t buffer) {
  if (!feed) return;
  feed->stream.reset();
  feed->follower.ended();
  // One not heard yet (moved again before it was) holds what came in
  // since the last turnover: it goes out where it would have been heard.
  // One made with the recording and never heard stays until the next
  // cycle even when it holds nothing: the one made in its place stands in
  // for it.
  const DriftFollower& f = feed->follower;
  if (f.keptFrames() == 0 && (f.joined() || f.heard())) return;
  c.retiring.push_back({std::move(feed), buffer});
}

// Handed out at the pace each had, with no steering toward a target that
// nothing comes in to hold any more.
void mixRetiring(CaptureTiming& c, std::size_t buffer, float* out, std::size_t frames, double due) {
  for (auto it = c.retiring.begin(); it != c.retiring.end();) {
    if (it->buffer != buffer) {
      ++it;
      continue;
    }
    DriftFollower& follower = it->feed->follower;
    const std::size_t samples = frames * follower.channels();
    follower.drain(c.scratch.data(), frames, due);
    for (std::size_t i = 0; i < samples; ++i) out[i] += c.scratch[i];
    if (follower.keptFrames() == 0) {
      it = c.retiring.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace quorbel::platform
