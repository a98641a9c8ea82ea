#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "desktop/upload/uploader.h"

namespace quorbel {

// What outlives the uploader in tasks it handed to other threads: whether it
// is being torn down, and the answers of its waits on the main loop. The
// teardown also ends the transfers and pauses of a run in flight, so that
// quitting never waits for a server that does not answer.
struct Uploader::Life {
  template <class T>
  struct Box {
    std::optional<T> value;
    bool done = false;
  };

  bool stopping() const {
    std::lock_guard lock(mutex);
    return stopped;
  }
  void stop() {
    {
      std::lock_guard lock(mutex);
      stopped = true;
      changed.notify_all();
    }
    halt.request_stop();
  }
  std::stop_token token() const { return halt.get_token(); }
  template <class T>
  void fill(Box<T>& box, std::optional<T> value) {
    std::lock_guard lock(mutex);
    box.value = std::move(value);
    box.done = true;
    changed.notify_all();
  }
  template <class T>
  std::optional<T> await(Box<T>& box) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return box.done || stopped; });
    return box.done ? std::move(box.value) : std::nullopt;
  }

  mutable std::mutex mutex;
  std::condition_variable changed;
  bool stopped = false;
  std::stop_source halt;
};

template <class T>
std::optional<T> Uploader::onMain(std::function<T()> work) {
  auto box = std::make_shared<Life::Box<T>>();
  auto life = life_;
  env_.main->post([life, box, work = std::move(work)] {
    if (life->stopping()) return life->fill(*box, std::optional<T>());
    life->fill(*box, std::optional<T>(work()));
  });
  return life->await(*box);
}

}  // namespace quorbel
