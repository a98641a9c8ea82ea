// The direct upload run on scripted ports: no network, a journal in memory,
// time that moves only through the run's own sleeps.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <system_error>

#include "upload_core/direct_upload_run.h"
#include "upload_core/upload_rules.h"

namespace quorbel::upload::direct_upload_run_test {
namespace {

constexpr std::int64_t kSize = 3000;
constexpr std::int64_t kPartSize = 1000;

// A journal record kept in memory; saves can be made to fail.
struct MemoryJournal {
  std::mutex mutex;
  std::optional<UploadJournalRecord> record;
  bool saveFails = false;
  bool unreadable = false;
  std::vector<UploadJournalRecord> saved;  // every write, in order: what a kill after each leaves
  std::vector<JournalWrite> writes;        // how lasting each of them was asked to be

  UploadJournalStore store() {
    return UploadJournalStore(
        [this]() -> JournalRead {
          std::lock_guard lock(mutex);
          if (unreadable) return JournalRead::unreadable();
          return record ? JournalRead::found(*record) : JournalRead::absent();
        },
        [this](const UploadJournalRecord& r, JournalWrite write) {
          std::lock_guard lock(mutex);
          if (saveFails) return false;
          record = r;
          saved.push_back(r);
          writes.push_back(write);
          return true;
        });
  }
};

UploadGrant grantOf(std::string key, std::string id, std::vector<std::int64_t> parts,
                    std::int64_t expires = 0) {
  UploadGrant g;
  g.objectKey = std::move(key);
  g.uploadId = std::move(id);
  g.partSize = kPartSize;
  g.expiresInSec = expires;
  for (auto p : parts) g.parts.push_back({p, kPartSize, "http://127.0.0.1/p" + std::to_string(p)});
  return g;
}

IngestResponse granted(std::vector<std::int64_t> parts = {1, 2, 3}, std::int64_t expires = 0) {
  return {200, "", grantOf("k1", "u1", std::move(parts), expires)};
}
IngestResponse status(std::int64_t s, std::string body = {}) { return {s, std::move(body), {}}; }

// Ports answering from queues of replies; what the run asked is logged.
struct Script {
  std::deque<IngestResponse> grants;  // the last one repeats
  std::deque<IngestResponse> completes;
  std::function<std::int64_t(std::int64_t part)> put = [](std::int64_t) { return 200; };
  std::int64_t now = 1000;
  std::vector<std::int64_t> sleeps;
  std::vector<std::string> defects;
  std::vector<std::pair<std::string, std::string>> grantPairs;
  std::vector<std::int64_t> puts;
  std::vector<std::pair<std::string, std::string>> completePairs;
  std::vector<std::string> completeDigests;
  // Runs on the run's digest thread; counted in shaCalls.
  std::function<std::string()> digest = [] { return std::string(64, 'a'); };
  std::stop_token digestStop;  // what the digest thread was handed
  int shaCalls = 0;
  std::optional<std::int64_t> fileSize = kSize;
  std::mutex mutex;
  std::condition_variable putDone;

  // For a digest that must not finish before `count` parts went out. The
  // bound only turns a run that waits for the digest first into a failure
  // instead of a hang; a correct run never comes near it.
  bool waitForPuts(std::size_t count) {
    std::unique_lock lock(mutex);
    return putDone.wait_for(lock, std::chrono::seconds(30), [&] { return puts.size() >= count; });
  }

  void reset() {
    grants.clear();
    completes.clear();
    put = [](std::int64_t) { return 200; };
    sleeps.clear();
    defects.clear();
    grantPairs.clear();
    puts.clear();
    completePairs.clear();
    completeDigests.clear();
    digest = [] { return std::string(64, 'a'); };
    shaCalls = 0;
  }

  static IngestResponse next(std::deque<IngestResponse>& q) {
    if (q.empty()) return {};
    auto r = q.front();
    if (q.size() > 1) q.pop_front();
    return r;
  }

  DirectUploadPorts ports() {
    DirectUploadPorts p;
    p.grant = [this](std::int64_t, const std::string& k, const std::string& id) {
      grantPairs.emplace_back(k, id);
      return next(grants);
    };
    p.complete = [this](const std::string& k, const std::string& id, const std::string& sha256,
                        std::int64_t) {
      completePairs.emplace_back(k, id);
      completeDigests.push_back(sha256);
      return next(completes);
    };
    p.parts.putPart = [this](const GrantPart& part, std::int64_t) {
      std::lock_guard lock(mutex);
      puts.push_back(part.part);
      putDone.notify_all();
      return put(part.part);
    };
    p.parts.sleep = [this](std::int64_t s) {
      std::lock_guard lock(mutex);
      sleeps.push_back(s);
      now += s;
    };
    p.sha256 = [this](std::stop_token stop) {
      digestStop = stop;
      ++shaCalls;
      return digest();
    };
    p.fileSize = [this] { return fileSize; };
    p.sleep = p.parts.sleep;
    p.now = [this] {
      std::lock_guard lock(mutex);
      return now;
    };
    p.onDefect = [this](const std::string& text) {
      std::lock_guard lock(mutex);
      defects.push_back(text);
    };
    return p;
  }
};

class DirectRunTest : public ::testing::Test {
 protected:
  DirectUploadResult run(const DecideUploadFn& decide = decideUpload) {
    const auto store = journal.store();
    auto ports = script.ports();
    ports.parts.onPartSent = [store](std::int64_t part, std::int64_t) { return store.notePart(part); };
    return runDirectUpload(kSize, store, ports, decide);
  }
  DirectUploadError failure(const DecideUploadFn& decide = decideUpload) {
    try {
      run(decide);
    } catch (const DirectUploadError& e) {
      return e;
    }
    ADD_FAILURE() << "the run did not fail";
    return DirectUploadError("", "", 0, false);
  }
  int requests() const { return static_cast<int>(script.grantPairs.size()); }

  MemoryJournal journal;
  Script script;
};

TEST_F(DirectRunTest, DeliversThroughGrantPartsAndComplete) {
  script.grants = {granted()};
  script.completes = {status(201)};
  EXPECT_EQ(run(), DirectUploadResult::delivered(true));
  ASSERT_TRUE(journal.record);
  EXPECT_TRUE(journal.record->delivered);
  EXPECT_TRUE(journal.record->deliveredMayDelete);
  EXPECT_EQ(journal.record->sha256, std::string(64, 'a'));
  EXPECT_EQ(script.puts.size(), 3u);
  EXPECT_TRUE(script.defects.empty());
}

TEST_F(DirectRunTest, AKillAfterAnyJournalWriteNeverSendsADeliveredFileAgain) {
  // Once the server knows the upload, every record a kill can leave names
  // the upload or holds the receipt; one with neither starts a new upload
  // of a file the server already has.
  script.grants = {granted()};
  script.completes = {status(201)};
  EXPECT_TRUE(run().isDelivered());
  ASSERT_FALSE(journal.saved.empty());
  EXPECT_TRUE(journal.saved.back().delivered);
  bool known = false;
  for (std::size_t i = 0; i < journal.saved.size(); ++i) {
    const auto& r = journal.saved[i];
    known = known || !r.uploadId.empty();
    if (known) {
      EXPECT_TRUE(!r.uploadId.empty() || r.delivered) << "write " << i << " left neither pair nor receipt";
    }
    // A power cut must not take the receipt back: it alone is written to last.
    EXPECT_EQ(journal.writes[i], r.delivered ? JournalWrite::lasting : JournalWrite::progress) << "write " << i;
  }
  EXPECT_TRUE(known);
}

TEST_F(DirectRunTest, WhatTheJournalAlreadyKnowsEndsTheRunWithoutAPort) {
  struct Case {
    const char* name;
    UploadJournalRecord record;
    bool delivered;
  };
  auto receipt = UploadJournalRecord::fresh(kSize);
  receipt.delivered = true;
  receipt.deliveredMayDelete = false;
  auto refusal = UploadJournalRecord::fresh(kSize);
  refusal.rejected = "not_media";
  for (const auto& c : {Case{"receipt", receipt, true}, Case{"refusal", refusal, false}}) {
    SCOPED_TRACE(c.name);
    journal.record = c.record;
    script.reset();
    if (c.delivered) {
      EXPECT_EQ(run(), DirectUploadResult::delivered(false));
    } else {
      const auto e = failure();
      EXPECT_EQ(e.code(), "not_media");
      EXPECT_TRUE(e.terminal());
    }
    EXPECT_EQ(requests(), 0);
    EXPECT_EQ(script.shaCalls, 0);
  }
}

TEST_F(DirectRunTest, TheDigestIsTakenBesideThePartsAndAwaitedByComplete) {
  // The digest below cannot finish before every part went out: a run that
  // waited for it before the grant would never send a part.
  struct Case {
    const char* name;
    std::string stored;  // the journal's digest before the run
    std::string digest;  // what the port gives once the parts are out
    int shaCalls;
  };
  const Case cases[] = {
      {"stored digest, port never called", std::string(64, 'b'), "", 0},
      {"digest slower than the parts", "", std::string(64, 'c'), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script.reset();
    auto record = UploadJournalRecord::fresh(kSize);
    record.sha256 = c.stored;
    journal.record = record;
    script.grants = {granted()};
    script.completes = {status(201)};
    bool partsWereOut = false;
    script.digest = [&] {
      partsWereOut = script.waitForPuts(3);
      return c.digest;
    };
    EXPECT_TRUE(run().isDelivered());
    EXPECT_EQ(script.shaCalls, c.shaCalls);
    if (c.shaCalls > 0) {
      EXPECT_TRUE(partsWereOut);
    }
    const std::string expected = c.stored.empty() ? c.digest : c.stored;
    EXPECT_EQ(script.completeDigests, std::vector<std::string>{expected});
    EXPECT_EQ(journal.record->sha256, expected);
    EXPECT_EQ(script.puts.size(), 3u);
  }
}

TEST_F(DirectRunTest, AStopEndsTheDigestOfAFileStillBeingRead) {
  // A stop while the parts go out: the digest (here one that would read for
  // a long time) is cut short, and the run ends stopped, with the parts sent
  // so far in the journal, rather than waiting for the whole file's digest.
  std::stop_source quitting;
  script.grants = {granted()};
  script.put = [&](std::int64_t) {
    quitting.request_stop();
    return 200;
  };
  bool digestStopped = false;
  script.digest = [&]() -> std::string {
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock lock(mutex);
    // The bound only turns a digest that never hears the stop into a failure.
    never.wait_for(lock, script.digestStop, std::chrono::seconds(30), [] { return false; });
    digestStopped = script.digestStop.stop_requested();
    throw std::system_error(ECANCELED, std::generic_category(), "stopped");
  };
  const auto store = journal.store();
  auto ports = script.ports();
  ports.parts.onPartSent = [store](std::int64_t part, std::int64_t) { return store.notePart(part); };
  ports.stop = quitting.get_token();
  try {
    runDirectUpload(kSize, store, ports);
    ADD_FAILURE() << "the run did not stop";
  } catch (const DirectUploadError& e) {
    EXPECT_EQ(e.code(), "upload_stopped");
  }
  EXPECT_TRUE(digestStopped);
  EXPECT_TRUE(script.completeDigests.empty());
  ASSERT_TRUE(journal.record);
  EXPECT_EQ(journal.record->uploadId, "u1");
  EXPECT_TRUE(journal.record->sha256.empty());
}

TEST_F(DirectRunTest, MissingRepliesPauseTwoFourEightThenGiveUp) {
  script.grants = {status(0)};
  const auto e = failure();
  EXPECT_EQ(e.code(), "upload_retry_later");
  EXPECT_EQ(e.status(), 0);
  EXPECT_FALSE(e.terminal());
  EXPECT_EQ(script.sleeps, (std::vector<std::int64_t>{2, 4, 8}));
  EXPECT_EQ(requests(), 4);
}

TEST_F(DirectRunTest, AReplyWithAStatusClearsTheFaultCount) {
  // Two missing replies, then a grant, then the complete goes missing three
  // times and arrives: the count started again after the grant.
  script.grants = {status(0), status(0), granted()};
  script.completes = {status(0), status(0), status(0), status(201)};
  EXPECT_TRUE(run().isDelivered());
  EXPECT_EQ(script.sleeps, (std::vector<std::int64_t>{2, 4, 2, 4, 8}));
}

TEST_F(DirectRunTest, RepliesEndTheRunAsTheTableSays) {
  struct Case {
    const char* name;
    IngestResponse grant;
    std::string code;
    std::int64_t status;
    bool terminal;
    std::string rejected;
  };
  const Case cases[] = {
      {"unauthorized", status(401), "upload_unauthorized", 401, false, ""},
      {"too large", status(413, "too big"), "file_too_large", 0, true, "file_too_large"},
      {"undecodable grant", status(200, ""), "upload_bad_grant", 200, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    journal.record.reset();
    script.reset();
    script.grants = {c.grant};
    const auto e = failure();
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.status(), c.status);
    EXPECT_EQ(e.terminal(), c.terminal);
    ASSERT_TRUE(journal.record);
    EXPECT_EQ(journal.record->rejected, c.rejected);
    EXPECT_TRUE(script.puts.empty());
  }
}

TEST_F(DirectRunTest, PartsOverrunningTheFileAreNeverSent) {
  auto overrun = granted({1, 2, 3, 4});
  script.grants = {overrun};
  const auto e = failure();
  EXPECT_EQ(e.code(), "upload_bad_grant");
  EXPECT_TRUE(script.puts.empty());
  ASSERT_FALSE(script.defects.empty());
  EXPECT_NE(script.defects.back().find("выходит за конец файла"), std::string::npos);
}

TEST_F(DirectRunTest, NotImplementedFallsBackToTheSingleFileUpload) {
  script.grants = {status(501)};
  EXPECT_EQ(run(), DirectUploadResult::fallbackLegacy());
}

TEST_F(DirectRunTest, FourGrantsWithoutADeliveredPartStall) {
  script.grants = {granted()};
  script.put = [](std::int64_t) { return 403; };  // every part asks for a new grant
  const auto e = failure();
  EXPECT_EQ(e.code(), "upload_stalled");
  EXPECT_EQ(requests(), 4);
  ASSERT_FALSE(script.defects.empty());
  EXPECT_EQ(script.defects.back(), "заливка: 4 захода за разрешением не сдвинули ни байта");
}

TEST_F(DirectRunTest, LinksNearExpiryAreRenewedAndAPassedDeadlineCountsAsNear) {
  // Links that expire in 100 s are renewed before any part goes out; the
  // next grant without an expiry lets the parts go.
  script.grants = {granted({1, 2, 3}, 100), granted({1, 2, 3}, 0)};
  script.completes = {status(201)};
  EXPECT_TRUE(run().isDelivered());
  EXPECT_EQ(requests(), 2);
  EXPECT_EQ(script.puts.size(), 3u);
}

TEST_F(DirectRunTest, ALifetimePastTheEndOfTheClockIsLinksThatNeverExpire) {
  script.grants = {granted({1, 2, 3}, std::numeric_limits<std::int64_t>::max())};
  script.completes = {status(201)};
  EXPECT_TRUE(run().isDelivered());
  EXPECT_EQ(requests(), 1) << "no renewal";
  EXPECT_EQ(script.puts.size(), 3u);
}

// A decision function that answers every grant reply the same way and the
// budget events as told.
DecideUploadFn scripted(UploadAction onReply, bool forget, UploadAction onBudget,
                        int* budgetCalls) {
  return [=](const UploadState& state, const UploadSignal& signal) {
    UploadDecision d;
    if (auto event = signal.asEvent()) {
      if (*event == UploadEvent::resumeAttempt) {
        d.action = UploadAction::grContinue;
        d.nextRequest = {UploadCall::grant, "", ""};
        return d;
      }
      ++*budgetCalls;
      d.action = onBudget;
      d.userError = "too_many_parts";
      d.userMessageRu = "сообщение";
      return d;
    }
    (void)state;
    d.action = onReply;
    d.forgetUpload = forget;
    d.nextRequest = {UploadCall::grant, "k", "u"};
    return d;
  };
}

TEST_F(DirectRunTest, BudgetsEndInParkingOrInTheBudgetDecisionsOwnError) {
  struct Case {
    const char* name;
    UploadAction onReply;
    bool forget;
    UploadAction onBudget;
    std::string code;
    bool terminal;
    int grants;
  };
  const Case cases[] = {
      {"regrants, park", UploadAction::grContinue, false, UploadAction::park, "upload_parked", false, 32},
      {"regrants, tell", UploadAction::grContinue, false, UploadAction::tellUser, "too_many_parts", true, 32},
      {"restarts", UploadAction::grRestart, true, UploadAction::park, "upload_parked", false, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    journal.record.reset();
    script.reset();
    int budgetCalls = 0;
    // The grant reply carries no grant: only the scripted decision counts.
    script.grants = {IngestResponse{200, "", grantOf("k", "u", {})}};
    const auto e = failure(scripted(c.onReply, c.forget, c.onBudget, &budgetCalls));
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.terminal(), c.terminal);
    EXPECT_EQ(budgetCalls, 1);
    EXPECT_EQ(requests(), c.grants);
  }
}

TEST_F(DirectRunTest, AReplyTheTablesDoNotKnowIsReportedWithItsStatus) {
  script.grants = {IngestResponse{200, "", grantOf("k", "u", {})}};
  int calls = 0;
  auto decide = [&](const UploadState& state, const UploadSignal& signal) -> UploadDecision {
    if (calls++ == 0) return decideUpload(state, signal);
    throw UploadUnknownResponse(UploadStep::grant, 200, "странно");
  };
  const auto e = failure(decide);
  EXPECT_EQ(e.code(), "upload_unknown_reply");
  EXPECT_EQ(e.status(), 200);
  ASSERT_EQ(script.defects.size(), 1u);
  EXPECT_EQ(script.defects[0].rfind("заливка: ", 0), 0u);
}

TEST_F(DirectRunTest, AJournalThatWillNotSaveIsReportedButDeliveryStands) {
  script.grants = {granted()};
  script.completes = {status(201)};
  journal.record = UploadJournalRecord::fresh(kSize);
  journal.saveFails = true;
  EXPECT_TRUE(run().isDelivered());
  EXPECT_EQ(script.defects,
            (std::vector<std::string>{"журнал не принял 3 долетевших частей",
                                      "расписку сервера запомнить некуда: журнал не лёг"}));
}

TEST_F(DirectRunTest, TheDigestPortsErrorPassesThroughAndTheSentPartsAreKept) {
  // The file changes while it is read: the digest fails after the parts went
  // out, and the run ends with the port's error, before any complete.
  script.grants = {granted()};
  script.completes = {status(201)};
  script.digest = [this]() -> std::string {
    script.waitForPuts(3);
    throw std::runtime_error("changed while read");
  };
  EXPECT_THROW(run(), std::runtime_error);
  EXPECT_EQ(requests(), 1);
  EXPECT_EQ(script.puts.size(), 3u);
  EXPECT_TRUE(script.completeDigests.empty());
  ASSERT_TRUE(journal.record);
  EXPECT_EQ(journal.record->objectKey, "k1");
  EXPECT_EQ(journal.record->uploadId, "u1");
  EXPECT_EQ(journal.record->doneParts, (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_TRUE(journal.record->sha256.empty());

  // The next run goes on with the same upload, sends no part again and
  // completes it with the new digest.
  script.reset();
  script.grants = {granted()};
  script.completes = {status(201)};
  EXPECT_TRUE(run().isDelivered());
  for (const auto& pair : script.grantPairs) {
    EXPECT_EQ(pair, (std::pair<std::string, std::string>{"k1", "u1"}));
  }
  EXPECT_EQ(script.completePairs, (std::vector<std::pair<std::string, std::string>>{{"k1", "u1"}}));
  EXPECT_TRUE(script.puts.empty());
  EXPECT_EQ(script.completeDigests, std::vector<std::string>{std::string(64, 'a')});
}

TEST_F(DirectRunTest, ADigestErrorOutranksTheRunsOwnEnding) {
  // Whatever else ends the run, it ends only after the digest, and a failed
  // digest is the error it ends with.
  struct Case {
    const char* name;
    IngestResponse grant;
  };
  const Case cases[] = {
      {"refused for good", status(413, "too big")},
      {"falls back to the single-file upload", status(501)},
      {"unauthorized", status(401)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    journal.record.reset();
    script.reset();
    script.grants = {c.grant};
    bool digestReturned = false;
    script.digest = [&]() -> std::string {
      digestReturned = true;
      throw std::runtime_error("changed while read");
    };
    EXPECT_THROW(run(), std::runtime_error);
    EXPECT_TRUE(digestReturned);
    EXPECT_EQ(requests(), 1);
  }
}

}  // namespace
}  // namespace quorbel::upload::direct_upload_run_test
