#pragma once
// The application at rest waits for the audio backend's word instead of
// polling: whether, after `act`, a word comes within `limit` after which
// `met` holds. Each word is looked at once; words from before `act` count
// for nothing.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace quorbel::test {

template <typename Audio>
bool toldWhen(Audio& audio, const std::function<void()>& act, const std::function<bool()>& met,
              std::chrono::seconds limit) {
  std::mutex mutex;
  std::condition_variable told;
  int tells = 0;
  if (!audio.observeProcesses([&] {
        std::lock_guard lock(mutex);
        ++tells;
        told.notify_all();
      })) {
    return false;
  }
  int seen = 0;
  {
    std::lock_guard lock(mutex);
    seen = tells;
  }
  act();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool held = false;
  while (!held) {
    {
      std::unique_lock lock(mutex);
      if (!told.wait_until(lock, deadline, [&] { return tells > seen; })) break;
      seen = tells;
    }
    held = met();
  }
  audio.observeProcesses({});
  return held;
}

}  // namespace quorbel::test
