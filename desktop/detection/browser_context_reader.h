#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "capture_core/browser_tabs.h"
#include "desktop/detection/desktop_facts.h"
#include "platform/runloop/locked.h"
#include "platform/runloop/scheduler.h"

namespace quorbel {

// One finished read of a browser window.
struct BrowserReadResult {
  capture::BrowserTabsRead read;
  int ms = 0;  // the read's duration, truncated
  bool timedOut = false;
  // The stage that found nothing: "window", "tabs" or "omnibox".
  std::optional<std::string> step;
  // The start() this read answers; 0 for a read made in place.
  std::uint64_t id = 0;

  bool operator==(const BrowserReadResult&) const = default;
};

// Reads a browser window's tabs and address bar through accessibility, one
// read at a time on its own serial queue, within a 0.25 s budget. The poll
// starts a read and picks the result up at a later poll; it never waits.
class BrowserContextReader {
 public:
  static constexpr double kBudget = 0.25;
  static constexpr const char* kQueueName = "com.quorbel.browser.ctx";

  // Without a queue the reader runs its own thread. Sets the process-wide
  // accessibility messaging timeout to the budget.
  explicit BrowserContextReader(DesktopFacts facts = {},
                                std::shared_ptr<platform::SerialQueue> queue = nullptr);
  ~BrowserContextReader();
  BrowserContextReader(const BrowserContextReader&) = delete;
  BrowserContextReader& operator=(const BrowserContextReader&) = delete;

  // Starts reading that process's window and gives the read's id, which its
  // result carries; nothing, and nothing started, while a read is in flight.
  // A finished result nobody took is dropped: it answers an earlier start.
  // Never waits.
  std::optional<std::uint64_t> start(std::int32_t pid, bool mediaIndicatorAsTab);
  // The latest finished result, taken (so the next call gives nothing until
  // another read ends). Never waits beyond the box's lock.
  std::optional<BrowserReadResult> takeReady();

  // The synchronous read, for the queue and the diagnostic modes.
  static BrowserReadResult read(const DesktopFacts& facts, std::int32_t pid, bool mediaIndicatorAsTab);
  // The process whose window shows the holder's content.
  static std::optional<std::int32_t> windowOwnerPID(const DesktopFacts& facts, std::int32_t holderPID,
                                                    const std::string& holderBundle,
                                                    const std::string& bundleID);
  // The application's short version; empty when unknown.
  static std::string version(const DesktopFacts& facts, std::int32_t pid);

  static capture::BrowserTabsRead emptyRead();

 private:
  struct Box {
    std::uint64_t lastID = 0;
    bool busy = false;
    std::optional<BrowserReadResult> ready;
  };

  DesktopFacts facts_;
  // A queued read holds the box too, so it can store its result after the
  // reader is gone.
  std::shared_ptr<platform::Locked<Box>> box_;
  std::shared_ptr<platform::SerialQueue> queue_;
};

}  // namespace quorbel
