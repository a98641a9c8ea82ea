#include "upload_core/part_sender.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <numeric>
#include <thread>

#include "upload_core/upload_rules.h"

namespace quorbel::upload::part_sender_test {
namespace {

constexpr std::int64_t kPartSize = 1000;

std::vector<GrantPart> partsNumbered(std::vector<std::int64_t> numbers) {
  std::vector<GrantPart> parts;
  for (auto n : numbers) parts.push_back({n, kPartSize, "https://storage.example/p" + std::to_string(n)});
  return parts;
}

// Ports whose replies the test scripts per part and per attempt, recording
// every call. A reply of -1 means "wait until the test opens the gate".
struct ScriptedPorts {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::int64_t, std::vector<std::int64_t>> replies;  // per part, in turn; then 200
  std::vector<std::pair<std::int64_t, std::int64_t>> puts;    // part, offset
  std::vector<std::int64_t> sleeps;
  std::vector<std::string> defects;
  std::vector<std::int64_t> noted;
  bool noteFresh = true;
  std::size_t inFlight = 0;
  std::size_t maxInFlight = 0;
  std::size_t waitForInFlight = 0;  // the first puts wait until this many are in flight
  std::map<std::int64_t, bool> gate;  // part → held until opened

  PartSenderPorts ports() {
    PartSenderPorts p;
    p.putPart = [this](const GrantPart& part, std::int64_t offset) {
      std::unique_lock lock(mutex);
      puts.emplace_back(part.part, offset);
      maxInFlight = std::max(maxInFlight, ++inFlight);
      changed.notify_all();
      if (puts.size() <= waitForInFlight) {
        changed.wait_for(lock, std::chrono::seconds(5), [&] { return maxInFlight >= waitForInFlight; });
      }
      changed.wait_for(lock, std::chrono::seconds(5), [&] { return !gate[part.part]; });
      std::int64_t status = 200;
      auto& queue = replies[part.part];
      if (!queue.empty()) {
        status = queue.front();
        queue.erase(queue.begin());
      }
      --inFlight;
      return status;
    };
    p.sleep = [this](std::int64_t s) {
      std::lock_guard lock(mutex);
      sleeps.push_back(s);
    };
    p.onPartSent = [this](std::int64_t part, std::int64_t) {
      std::lock_guard lock(mutex);
      noted.push_back(part);
      changed.notify_all();
      return noteFresh;
    };
    p.onDefect = [this](const std::string& m) {
      std::lock_guard lock(mutex);
      defects.push_back(m);
    };
    return p;
  }
  void open(std::int64_t part) {
    std::lock_guard lock(mutex);
    gate[part] = false;
    changed.notify_all();
  }
};

// Decisions the test scripts; every consultation is recorded.
struct ScriptedMachine {
  std::mutex mutex;
  std::vector<std::pair<UploadState, std::optional<UploadEvent>>> asked;
  std::function<UploadDecision(const UploadState&, const UploadSignal&)> answer = decideUpload;

  DecideUploadFn fn() {
    return [this](const UploadState& s, const UploadSignal& sig) {
      {
        std::lock_guard lock(mutex);
        asked.emplace_back(s, sig.asEvent());
      }
      return answer(s, sig);
    };
  }
};

UploadDecision decisionOf(UploadAction action) {
  UploadDecision d;
  d.action = action;
  return d;
}

PartRun send(std::vector<GrantPart> parts, ScriptedPorts& ports, const DecideUploadFn& decide,
             std::int64_t linksLeft = 0) {
  return sendParts(std::move(parts), kPartSize, UploadJournal{}, [linksLeft] { return linksLeft; },
                   ports.ports(), decide);
}

TEST(SendParts, NoPartsCallNoPort) {
  ScriptedPorts ports;
  ScriptedMachine machine;
  EXPECT_EQ(send({}, ports, machine.fn()), (PartRun{PartStop::allPartsSent(), {}, 0, 0}));
  EXPECT_TRUE(ports.puts.empty());
  EXPECT_TRUE(machine.asked.empty());
}

TEST(SendParts, PartsGoOutInAscendingOrderAtTheirOffsets) {
  ScriptedPorts ports;
  ports.gate = {{1, true}};  // part 1 finishes last, so 2 and 3 must not wait for it
  ScriptedMachine machine;
  std::thread opener([&] {
    std::unique_lock lock(ports.mutex);
    // Open part 1 only once 2 and 3 are acknowledged, not merely started.
    ports.changed.wait_for(lock, std::chrono::seconds(5), [&] { return ports.noted.size() == 2; });
    lock.unlock();
    ports.open(1);
  });
  const auto run = send(partsNumbered({3, 1, 2}), ports, machine.fn());
  opener.join();
  ASSERT_EQ(ports.puts.size(), 3u);
  std::vector<std::pair<std::int64_t, std::int64_t>> sorted = ports.puts;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::pair<std::int64_t, std::int64_t>>{
                        {1, 0}, {2, kPartSize}, {3, 2 * kPartSize}}));
  EXPECT_EQ(run.stop, PartStop::allPartsSent());
  EXPECT_EQ(run.sentParts.back(), 1);  // acknowledgements in arrival order
  EXPECT_EQ(run.sentBytes, 3 * kPartSize);
  EXPECT_EQ(run.freshParts, 3);
}

TEST(SendParts, TheLowestPartsAreHandedOutFirst) {
  ScriptedPorts ports;
  ports.waitForInFlight = 3;  // nothing finishes before three parts are out
  ScriptedMachine machine;
  send(partsNumbered({5, 4, 3, 2, 1}), ports, machine.fn());
  ASSERT_EQ(ports.puts.size(), 5u);
  // Which worker calls first is up to the scheduler; which parts go out first is not.
  std::vector<std::int64_t> first;
  for (std::size_t i = 0; i < 3; ++i) first.push_back(ports.puts[i].first);
  std::sort(first.begin(), first.end());
  EXPECT_EQ(first, (std::vector<std::int64_t>{1, 2, 3}));
}

TEST(SendParts, AtMostThreeInFlightAndNoMoreWorkersThanParts) {
  for (const auto& [count, expected] : std::vector<std::pair<int, std::size_t>>{{2, 2}, {7, 3}}) {
    ScriptedPorts ports;
    ports.waitForInFlight = expected;  // each put waits until all workers are busy
    ScriptedMachine machine;
    std::vector<std::int64_t> numbers(static_cast<std::size_t>(count));
    std::iota(numbers.begin(), numbers.end(), 1);
    const auto run = send(partsNumbered(numbers), ports, machine.fn());
    EXPECT_EQ(ports.maxInFlight, expected) << count;
    EXPECT_EQ(run.sentParts.size(), static_cast<std::size_t>(count));
  }
}

TEST(SendParts, NearExpiryIsCheckedBeforeEveryAttemptOnlyWhenLinksAreNear) {
  for (const std::int64_t left : {0, 60, 121}) {
    ScriptedPorts ports;
    ports.replies = {{1, {500}}};
    ScriptedMachine machine;
    machine.answer = [](const UploadState& s, const UploadSignal& sig) {
      if (sig.asEvent() == UploadEvent::linksNearExpiry) return decisionOf(UploadAction::uploadParts);
      return decideUpload(s, sig);
    };
    const auto run = send(partsNumbered({1, 2}), ports, machine.fn(), left);
    EXPECT_EQ(run.stop, PartStop::allPartsSent());
    const auto checks = std::count_if(machine.asked.begin(), machine.asked.end(), [](const auto& a) {
      return a.second == UploadEvent::linksNearExpiry;
    });
    EXPECT_EQ(checks, left == 60 ? 3 : 0) << left;  // two parts, one retry
  }
  // With the real machine, near links stop the run before anything is sent.
  ScriptedPorts ports;
  ScriptedMachine machine;
  EXPECT_EQ(send(partsNumbered({1, 2, 3}), ports, machine.fn(), 60).stop, PartStop::regrant());
  EXPECT_TRUE(ports.puts.empty());
}

TEST(SendParts, RetriesCountAttemptsAndSleepWhatTheMachineSays) {
  ScriptedPorts ports;
  ports.replies = {{1, {0, 503}}};
  ScriptedMachine machine;
  const auto run = send(partsNumbered({1}), ports, machine.fn());
  EXPECT_EQ(run.stop, PartStop::allPartsSent());
  EXPECT_EQ(ports.sleeps, (std::vector<std::int64_t>{2, 4}));
  ASSERT_EQ(machine.asked.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(machine.asked[i].first.partAttemptsDone, static_cast<std::int64_t>(i));
    EXPECT_EQ(machine.asked[i].first.step, UploadStep::part);
    EXPECT_TRUE(machine.asked[i].first.fileMatchesJournal);
  }
  // A port that got no reply is the event, never status 0.
  EXPECT_EQ(machine.asked[0].second, UploadEvent::noResponse);
  EXPECT_EQ(machine.asked[1].second, std::nullopt);
  EXPECT_EQ(machine.asked[2].first.grantPartsLeft, 0);
}

TEST(SendParts, FirstStopWinsAndPartsInFlightStillCount) {
  ScriptedPorts ports;
  ports.replies = {{1, {403}}};
  ports.waitForInFlight = 3;
  ports.gate = {{2, true}, {3, true}};
  ScriptedMachine machine;
  // Parts 2 and 3 answer only once part 1's regrant has been decided.
  machine.answer = [&ports](const UploadState& s, const UploadSignal& sig) {
    auto d = decideUpload(s, sig);
    if (d.action == UploadAction::grContinue) {
      ports.open(2);
      ports.open(3);
    }
    return d;
  };
  const auto run = send(partsNumbered({1, 2, 3, 4, 5}), ports, machine.fn());
  EXPECT_EQ(run.stop, PartStop::regrant());
  std::vector<std::int64_t> sent = run.sentParts;
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, (std::vector<std::int64_t>{2, 3}));
  EXPECT_EQ(ports.puts.size(), 3u);  // nothing handed out after the stop
}

TEST(SendParts, EndingsTheMachineDoesNotExplain) {
  struct Case {
    const char* name;
    std::int64_t reply;
    std::function<UploadDecision(const UploadState&, const UploadSignal&)> answer;
    PartStop stop;
  };
  const std::vector<Case> cases = {
      {"always upload_parts", 200,
       [](const UploadState&, const UploadSignal&) { return decisionOf(UploadAction::uploadParts); },
       PartStop::unexpected(0, "части кончились, а закон не сказал, что пора подтверждать")},
      {"park after 500", 500,
       [](const UploadState&, const UploadSignal&) { return decisionOf(UploadAction::park); },
       PartStop::unexpected(500, "неожиданное действие на части: park")},
      {"404 restarts", 404, decideUpload, PartStop::restart()},
      {"machine fails", 404,
       [](const UploadState&, const UploadSignal&) -> UploadDecision {
         throw UploadUnknownResponse(UploadStep::part, -3, "");
       },
       PartStop::unexpected(404, "неизвестный ответ на part: -3 ")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPorts ports;
    ports.replies = {{1, {c.reply}}};
    ScriptedMachine machine;
    machine.answer = c.answer;
    EXPECT_EQ(send(partsNumbered({1}), ports, machine.fn()).stop, c.stop);
  }
}

TEST(SendParts, DefectsAreReportedOncePerRun) {
  ScriptedPorts ports;
  ports.replies = {{1, {402, 402}}, {2, {418}}};
  ScriptedMachine machine;
  const auto run = send(partsNumbered({1, 2}), ports, machine.fn());
  EXPECT_EQ(run.stop, PartStop::allPartsSent());
  ASSERT_EQ(ports.defects.size(), 1u);
  EXPECT_TRUE(ports.defects[0] == "заливка частей: ответ хранилища 402, которого закон не знает" ||
              ports.defects[0] == "заливка частей: ответ хранилища 418, которого закон не знает")
      << ports.defects[0];
}

TEST(SendParts, PartsTheJournalDidNotTakeAreSentButNotFresh) {
  ScriptedPorts ports;
  ports.noteFresh = false;
  ScriptedMachine machine;
  const auto run = send(partsNumbered({1, 2}), ports, machine.fn());
  EXPECT_EQ(run.sentParts.size(), 2u);
  EXPECT_EQ(run.sentBytes, 2 * kPartSize);
  EXPECT_EQ(run.freshParts, 0);
  EXPECT_EQ(ports.noted.size(), 2u);
}

TEST(SendParts, AThrowingPortEndsTheRunInsteadOfTheProcess) {
  ScriptedPorts ports;
  auto p = ports.ports();
  p.putPart = [](const GrantPart&, std::int64_t) -> std::int64_t { throw std::runtime_error("disk"); };
  const auto run = sendParts(partsNumbered({1, 2}), kPartSize, UploadJournal{}, [] { return 0; }, p);
  EXPECT_EQ(run.stop, PartStop::unexpected(0, "disk"));
}

}  // namespace
}  // namespace quorbel::upload::part_sender_test
