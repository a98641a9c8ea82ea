#include "upload_core/decide_upload.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "upload_core/upload_rules.h"

namespace quorbel::upload::decide_upload_test {
namespace {

using A = UploadAction;
using C = UploadCall;

// The state knobs the tables look at; the journal pair is "k"/"u" with a pair.
struct Knobs {
  bool hasPair = true;
  bool matches = true;
  std::int64_t attempts = 0;
  std::int64_t partsLeft = 0;
  std::int64_t links = 0;
  bool present = true;
};

UploadState stateOf(UploadStep step, const Knobs& k) {
  UploadState s;
  s.step = step;
  s.journal.present = k.present;
  s.journal.hasPair = k.hasPair;
  if (k.hasPair) {
    s.journal.objectKey = "k";
    s.journal.uploadId = "u";
  }
  s.journal.size = 100;
  s.fileMatchesJournal = k.matches;
  s.partAttemptsDone = k.attempts;
  s.grantPartsLeft = k.partsLeft;
  s.linksExpireInSec = k.links;
  return s;
}

struct Expect {
  A action;
  bool forget = false;
  bool report = false;
  std::string userError = {};
  C call = C::none;
  std::int64_t sleep = 0;
};

struct ReplyCase {
  const char* name;
  UploadStep step;
  std::int64_t status;
  std::string body;
  Knobs knobs;
  Expect expect;
};

void check(const UploadDecision& d, const Expect& e, const char* name) {
  SCOPED_TRACE(name);
  EXPECT_EQ(rawValue(d.action), rawValue(e.action));
  EXPECT_EQ(d.forgetUpload, e.forget);
  EXPECT_EQ(d.reportToTracker, e.report);
  EXPECT_EQ(d.userError, e.userError);
  EXPECT_EQ(d.userMessageRu, userMessageRuFor(e.userError));
  EXPECT_EQ(rawValue(d.nextRequest.call), rawValue(e.call));
  EXPECT_EQ(d.sleepBeforeRetrySec, e.sleep);
}

constexpr auto G = UploadStep::grant;
constexpr auto P = UploadStep::part;
constexpr auto K = UploadStep::complete;

TEST(DecideUpload, RepliesFollowTheirStepTables) {
  const std::vector<ReplyCase> cases = {
      // grant
      {"grant 200, parts left", G, 200, "", {.partsLeft = 5}, {.action = A::uploadParts, .call = C::part}},
      {"grant 200, none left", G, 200, "", {.partsLeft = 0}, {.action = A::completeRetry, .call = C::complete}},
      {"grant 400 bad key", G, 400, "bad object key", {}, {A::grRestart, true, true, "", C::grant}},
      {"grant 400 bad key, padded", G, 400, " \tbad object key\r\n", {}, {A::grRestart, true, true, "", C::grant}},
      {"grant 400 other", G, 400, "Bad object key", {}, {A::park, false, true}},
      {"grant 401", G, 401, "", {}, {.action = A::reauth, .call = C::grant}},
      {"grant 403", G, 403, "", {}, {A::retryLater, false, true}},
      {"grant 409 accepted", G, 409, "already accepted", {}, {A::delivered, true}},
      {"grant 409 other", G, 409, "already", {}, {A::retryLater, false, true}},
      {"grant 410 gone, padded", G, 410, " upload gone\n", {}, {A::grRestart, true, false, "", C::grant}},
      {"grant 410 gone, no-break space", G, 410, "\u00a0upload gone\u3000", {}, {A::grRestart, true, false, "", C::grant}},
      {"grant 410 capital", G, 410, "Upload gone", {}, {A::retryLater, false, true}},
      {"grant 413 with pair", G, 413, "", {}, {A::tellUser, true, false, "file_too_large"}},
      {"grant 413 without pair", G, 413, "", {.hasPair = false}, {A::tellUser, false, false, "file_too_large"}},
      {"grant 415 is no refusal", G, 415, "", {}, {A::retryLater, false, true}},
      {"grant 501 with pair", G, 501, "", {}, {A::fallbackLegacy, true}},
      {"grant 501 without pair", G, 501, "", {.hasPair = false}, {A::fallbackLegacy}},
      {"grant 500", G, 500, "", {}, {A::retryLater}},
      {"grant 599", G, 599, "x", {}, {A::retryLater}},
      {"grant 302", G, 302, "", {}, {A::retryLater, false, true}},
      // part (the body is never looked at)
      {"part 200, parts left", P, 200, "park", {.partsLeft = 3}, {.action = A::uploadParts, .call = C::part}},
      {"part 200, none left", P, 200, "", {.partsLeft = 0}, {.action = A::completeRetry, .call = C::complete}},
      {"part 400 first", P, 400, "", {.attempts = 0}, {.action = A::partRetry, .call = C::part, .sleep = 2}},
      {"part 400 second", P, 400, "", {.attempts = 1}, {.action = A::partRetry, .call = C::part, .sleep = 4}},
      {"part 400 third", P, 400, "", {.attempts = 2}, {.action = A::partRetry, .call = C::part, .sleep = 8}},
      {"part 400 fourth", P, 400, "", {.attempts = 3}, {.action = A::grContinue, .call = C::grant}},
      {"part 502 first", P, 502, "", {.attempts = 0}, {.action = A::partRetry, .call = C::part, .sleep = 2}},
      {"part 500 fourth", P, 500, "", {.attempts = 3}, {.action = A::grContinue, .call = C::grant}},
      {"part 403", P, 403, "", {}, {.action = A::grContinue, .call = C::grant}},
      {"part 404", P, 404, "", {}, {A::grRestart, true, false, "", C::grant}},
      {"part 402 first", P, 402, "", {.attempts = 0}, {A::partRetry, false, true, "", C::part, 2}},
      {"part 402 fourth", P, 402, "", {.attempts = 3}, {A::grContinue, false, true, "", C::grant}},
      // complete
      {"complete 201", K, 201, "", {}, {A::delivered, true}},
      {"complete 201, file changed", K, 201, "", {.matches = false}, {A::delivered, true, false, "local_copy_kept"}},
      {"complete 400 bad key", K, 400, "bad object key", {}, {A::grRestart, true, true, "", C::grant}},
      {"complete 400 checksum", K, 400, "checksum required\n", {}, {A::park, true, true}},
      {"complete 400 other", K, 400, "checksum mismatch", {}, {A::park, false, true}},
      {"complete 401", K, 401, "", {}, {.action = A::reauth, .call = C::complete}},
      {"complete 403", K, 403, "", {}, {A::retryLater, false, true}},
      {"complete 409 incomplete", K, 409, "upload incomplete\n", {}, {.action = A::grContinue, .call = C::grant}},
      {"complete 409 not found", K, 409, "object not found", {}, {A::grRestart, true, false, "", C::grant}},
      {"complete 409 other", K, 409, "Upload incomplete", {}, {A::retryLater, false, true}},
      {"complete 410 gone", K, 410, "upload gone", {}, {A::grRestart, true, false, "", C::grant}},
      {"complete 501", K, 501, "", {.hasPair = false}, {A::fallbackLegacy, true}},
      {"complete 413", K, 413, "", {}, {A::tellUser, true, false, "file_too_large"}},
      {"complete 415", K, 415, "", {}, {A::tellUser, true, false, "not_media"}},
      {"complete 503", K, 503, "", {}, {A::retryLater}},
      {"complete 200", K, 200, "", {}, {A::retryLater, false, true}},
  };
  for (const auto& c : cases) {
    check(decideUpload(stateOf(c.step, c.knobs), UploadSignal::response(c.status, c.body)),
          c.expect, c.name);
  }
}

struct EventCase {
  const char* name;
  UploadStep step;
  UploadEvent event;
  Knobs knobs;
  Expect expect;
};

TEST(DecideUpload, EventsFollowTheirTable) {
  using E = UploadEvent;
  const std::vector<EventCase> cases = {
      {"resume, file changed", G, E::resumeAttempt, {.matches = false}, {A::grRestart, true, false, "", C::grant}},
      {"resume, no pair", G, E::resumeAttempt, {.hasPair = false}, {.action = A::grRestart, .call = C::grant}},
      {"resume, pair", G, E::resumeAttempt, {.partsLeft = 0}, {.action = A::completeRetry, .call = C::complete}},
      {"resume, pair, parts left", G, E::resumeAttempt, {.partsLeft = 2}, {.action = A::grContinue, .call = C::grant}},
      {"precheck", G, E::precheckPartCount, {}, {A::tellUser, false, false, "too_many_parts"}},
      {"links unknown", P, E::linksNearExpiry, {.links = 0}, {.action = A::uploadParts, .call = C::part}},
      {"links 1 s", P, E::linksNearExpiry, {.links = 1}, {.action = A::grContinue, .call = C::grant}},
      {"links 120 s", P, E::linksNearExpiry, {.links = 120}, {.action = A::grContinue, .call = C::grant}},
      {"links 121 s", P, E::linksNearExpiry, {.links = 121}, {.action = A::uploadParts, .call = C::part}},
      {"no reply to grant, pair", G, E::noResponse, {}, {.action = A::grContinue, .call = C::grant}},
      {"no reply to grant, no pair", G, E::noResponse, {.hasPair = false}, {.action = A::grRestart, .call = C::grant}},
      {"no reply to part, third", P, E::noResponse, {.attempts = 2}, {.action = A::partRetry, .call = C::part, .sleep = 8}},
      {"no reply to part, fourth", P, E::noResponse, {.attempts = 3}, {.action = A::grContinue, .call = C::grant}},
      {"no reply to complete", K, E::noResponse, {}, {.action = A::completeRetry, .call = C::complete}},
      {"regrants used up", G, E::regrantBudgetExhausted, {}, {A::park, false, true}},
      {"restarts used up", G, E::restartBudgetExhausted, {}, {A::park, true, true}},
  };
  for (const auto& c : cases) {
    check(decideUpload(stateOf(c.step, c.knobs), UploadSignal::event(c.event)), c.expect, c.name);
  }
}

TEST(DecideUpload, NextRequestCarriesTheRightPair) {
  // A grant reply's own pair wins over the journal's.
  auto d = decideUpload(stateOf(G, {.partsLeft = 5}), UploadSignal::response(200, "", "K2", "U2"));
  EXPECT_EQ(d.nextRequest, (UploadNextRequest{C::part, "K2", "U2"}));
  EXPECT_TRUE(d.rememberPair);
  EXPECT_FALSE(d.resetRegrants);
  d = decideUpload(stateOf(G, {.partsLeft = 0}), UploadSignal::response(200, "", "K2", "U2"));
  EXPECT_EQ(d.nextRequest, (UploadNextRequest{C::complete, "K2", "U2"}));
  // Otherwise the journal's; a restart and a final action carry none.
  d = decideUpload(stateOf(K, {}), UploadSignal::response(401, ""));
  EXPECT_EQ(d.nextRequest, (UploadNextRequest{C::complete, "k", "u"}));
  d = decideUpload(stateOf(P, {}), UploadSignal::response(404));
  EXPECT_EQ(d.nextRequest, (UploadNextRequest{C::grant, "", ""}));
  d = decideUpload(stateOf(K, {}), UploadSignal::response(201, "", "K2", "U2"));
  EXPECT_EQ(d.nextRequest, (UploadNextRequest{C::none, "", ""}));
}

TEST(DecideUpload, CounterFlagsFollowThePartInHand) {
  auto d = decideUpload(stateOf(P, {.partsLeft = 2}), UploadSignal::response(200));
  EXPECT_TRUE(d.resetPartAttempts);
  EXPECT_TRUE(d.resetRegrants);
  EXPECT_FALSE(d.rememberPair);
  d = decideUpload(stateOf(P, {.attempts = 3}), UploadSignal::response(400));
  EXPECT_TRUE(d.resetPartAttempts);
  EXPECT_FALSE(d.resetRegrants);
  // A regrant before the retries are used up keeps the count.
  d = decideUpload(stateOf(P, {.attempts = 1}), UploadSignal::response(403));
  EXPECT_FALSE(d.resetPartAttempts);
  // Out-of-range attempt counts never index the back-off table.
  d = decideUpload(stateOf(P, {.attempts = -1}), UploadSignal::response(500));
  EXPECT_EQ(d.action, A::partRetry);
  EXPECT_EQ(d.sleepBeforeRetrySec, 0);
}

TEST(DecideUpload, LocalCopyMayGoOnlyOnAConfirmationOfTheSameFile) {
  struct Case {
    const char* name;
    UploadStep step;
    std::int64_t status;
    std::string body;
    Knobs knobs;
    bool mayDelete;
  };
  const std::vector<Case> cases = {
      {"complete 201", K, 201, "", {}, true},
      {"complete 201, file changed", K, 201, "", {.matches = false}, false},
      {"grant 409 with pair", G, 409, "already accepted", {}, true},
      {"grant 409 without pair", G, 409, "already accepted", {.hasPair = false}, false},
      {"grant 409, file changed", G, 409, "already accepted", {.matches = false}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto d = decideUpload(stateOf(c.step, c.knobs), UploadSignal::response(c.status, c.body));
    EXPECT_EQ(d.action, A::delivered);
    EXPECT_EQ(d.deleteLocalCopy, c.mayDelete);
  }
}

TEST(DecideUpload, DigestIsRecomputedWhenTheJournalCannotVouchForIt) {
  auto d = decideUpload(stateOf(G, {.matches = false}), UploadSignal::event(UploadEvent::resumeAttempt));
  EXPECT_TRUE(d.recomputeSha256);
  EXPECT_EQ(d.nextRequest, (UploadNextRequest{C::grant, "", ""}));
  d = decideUpload(stateOf(G, {.hasPair = false, .present = false}),
                   UploadSignal::event(UploadEvent::resumeAttempt));
  EXPECT_TRUE(d.recomputeSha256);
  d = decideUpload(stateOf(G, {.hasPair = false}), UploadSignal::response(501));
  EXPECT_FALSE(d.recomputeSha256);  // no further request
  EXPECT_FALSE(d.forgetUpload);
  EXPECT_FALSE(d.deleteLocalCopy);
  d = decideUpload(stateOf(G, {}), UploadSignal::event(UploadEvent::resumeAttempt));
  EXPECT_FALSE(d.recomputeSha256);
}

TEST(DecideUpload, StatusBelowOneIsNoReplyToJudge) {
  for (const auto step : {G, P, K}) {
    for (const std::int64_t status : {0, -1, -500}) {
      SCOPED_TRACE(std::string(rawValue(step)) + " " + std::to_string(status));
      try {
        decideUpload(stateOf(step, {}), UploadSignal::response(status, "  x \n"));
        ADD_FAILURE() << "no throw";
      } catch (const UploadUnknownResponse& e) {
        EXPECT_EQ(e.step(), step);
        EXPECT_EQ(e.status(), status);
        // Grant and complete carry the trimmed body; a part never looks at it.
        EXPECT_EQ(e.error(), step == P ? "" : "x");
      }
    }
  }
  EXPECT_EQ(UploadUnknownResponse(UploadStep::complete, 0, "x").description(),
            "неизвестный ответ на complete: 0 x");
  EXPECT_EQ(UploadUnknownResponse(UploadStep::part, 7, "").description(),
            "неизвестный ответ на part: 7 ");
}

TEST(DecideUpload, UnknownReplyRetriesPerStep) {
  using machine::unknownReplyOutcome;
  EXPECT_EQ(unknownReplyOutcome(stateOf(P, {.attempts = 2})),
            (machine::Outcome{A::partRetry, false, true, ""}));
  EXPECT_EQ(unknownReplyOutcome(stateOf(P, {.attempts = 3})),
            (machine::Outcome{A::grContinue, false, true, ""}));
  EXPECT_EQ(unknownReplyOutcome(stateOf(G, {})), (machine::Outcome{A::retryLater, false, true, ""}));
  EXPECT_EQ(unknownReplyOutcome(stateOf(K, {})), (machine::Outcome{A::retryLater, false, true, ""}));
}

TEST(UploadRules, LinksLeftAndNearExpiry) {
  struct Case {
    std::int64_t deadline, now, left;
  };
  const std::int64_t big = std::numeric_limits<std::int64_t>::max();
  for (const auto& c : std::vector<Case>{{0, 500, 0},
                                         {-3, 500, 0},
                                         {100, 150, 1},
                                         {1000, 100, 900},
                                         {1000, 1000, 1},
                                         {big, std::numeric_limits<std::int64_t>::min(), big},
                                         {1, big, 1}}) {
    EXPECT_EQ(linksLeftSec(c.deadline, c.now), c.left) << c.deadline << " " << c.now;
  }
  for (const auto& [left, near] : std::vector<std::pair<std::int64_t, bool>>{
           {0, false}, {1, true}, {120, true}, {121, false}, {-5, false}}) {
    EXPECT_EQ(linksNearExpiry(left), near) << left;
  }
  EXPECT_EQ(terminalRefusalCode(413), "file_too_large");
  EXPECT_EQ(terminalRefusalCode(415), "not_media");
  EXPECT_EQ(terminalRefusalCode(500), std::nullopt);
}

}  // namespace
}  // namespace quorbel::upload::decide_upload_test
