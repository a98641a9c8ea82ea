#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "upload/fsm.h"

namespace quorbel::core::upload {
namespace {

constexpr bool Y = true;
constexpr bool N = false;

// One row of the rules: the state that matters, the signal, and the expected
// action with its forget (F) and report (R) flags and user code. No action
// means the response is unknown.
struct Row {
  Step step;
  bool pair;      // journal has an object key and upload id
  bool matches;   // the file still matches the journal
  int64_t partsLeft;
  uint64_t attempts;
  uint64_t linksExpireIn;
  Signal signal;
  std::optional<Action> action;
  bool forget;
  bool report;
  const char* code;
};

Signal ev(Event e) { return Signal::event(e); }
Signal re(int64_t status, const char* body = "") { return Signal::response(status, body); }

UploadState stateOf(const Row& row) {
  UploadState s;
  s.step = row.step;
  s.objectKey = row.pair ? "obj/key" : "";
  s.uploadId = row.pair ? "up-1" : "";
  s.journalPresent = true;
  s.journalHasPair = row.pair;
  s.fileMatchesJournal = row.matches;
  s.grantPartsLeft = row.partsLeft;
  s.partAttemptsDone = row.attempts;
  s.linksExpireInSec = row.linksExpireIn;
  return s;
}

using enum Action;
using enum Event;
constexpr Step G = Step::Grant;
constexpr Step P = Step::Part;
constexpr Step C = Step::Complete;

const Row kRows[] = {
    // Events.
    {G, Y, N, 3, 0, 0, ev(ResumeAttempt), GrRestart, Y, N, ""},
    {G, N, Y, 3, 0, 0, ev(ResumeAttempt), GrRestart, N, N, ""},
    {P, Y, Y, 3, 0, 0, ev(ResumeAttempt), GrContinue, N, N, ""},
    {P, Y, Y, 0, 0, 0, ev(ResumeAttempt), CompleteRetry, N, N, ""},
    {G, Y, Y, 3, 0, 0, ev(PrecheckPartCount), TellUser, N, N, "too_many_parts"},
    {P, Y, Y, 3, 0, 1, ev(LinksNearExpiry), GrContinue, N, N, ""},
    {P, Y, Y, 3, 0, 120, ev(LinksNearExpiry), GrContinue, N, N, ""},
    {P, Y, Y, 3, 0, 0, ev(LinksNearExpiry), UploadParts, N, N, ""},
    {P, Y, Y, 3, 0, 121, ev(LinksNearExpiry), UploadParts, N, N, ""},
    {G, Y, Y, 3, 0, 0, ev(NoResponse), GrContinue, N, N, ""},
    {G, N, Y, 3, 0, 0, ev(NoResponse), GrRestart, N, N, ""},
    {P, Y, Y, 3, 2, 0, ev(NoResponse), PartRetry, N, N, ""},
    {P, Y, Y, 3, 3, 0, ev(NoResponse), GrContinue, N, N, ""},
    {C, Y, Y, 0, 0, 0, ev(NoResponse), CompleteRetry, N, N, ""},
    {G, Y, Y, 3, 0, 0, ev(RegrantBudgetExhausted), Park, N, Y, ""},
    {C, Y, Y, 3, 0, 0, ev(RestartBudgetExhausted), Park, Y, Y, ""},
    // Responses in the grant step.
    {G, Y, Y, 3, 0, 0, re(200), UploadParts, N, N, ""},
    {G, Y, Y, 0, 0, 0, re(200), CompleteRetry, N, N, ""},
    {G, Y, Y, 3, 0, 0, re(400, "bad object key"), GrRestart, Y, Y, ""},
    {G, Y, Y, 3, 0, 0, re(400, " bad object key\n"), GrRestart, Y, Y, ""},
    {G, Y, Y, 3, 0, 0, re(400, "Bad Object Key"), Park, N, Y, ""},
    {G, Y, Y, 3, 0, 0, re(400, "nope"), Park, N, Y, ""},
    {G, Y, Y, 3, 0, 0, re(401), Reauth, N, N, ""},
    {G, Y, Y, 3, 0, 0, re(403), RetryLater, N, Y, ""},
    {G, Y, Y, 3, 0, 0, re(409, "already accepted"), Delivered, Y, N, ""},
    {G, Y, Y, 3, 0, 0, re(410, "upload gone"), GrRestart, Y, N, ""},
    {G, Y, Y, 3, 0, 0, re(410, " \tupload gone\n "), GrRestart, Y, N, ""},
    {G, Y, Y, 3, 0, 0, re(409, "upload gone"), RetryLater, N, Y, ""},
    {G, Y, Y, 3, 0, 0, re(410, "already accepted"), RetryLater, N, Y, ""},
    {G, Y, Y, 3, 0, 0, re(413), TellUser, Y, N, "file_too_large"},
    {G, N, Y, 3, 0, 0, re(413), TellUser, N, N, "file_too_large"},
    {G, Y, Y, 3, 0, 0, re(501), FallbackLegacy, Y, N, ""},
    {G, N, Y, 3, 0, 0, re(501), FallbackLegacy, N, N, ""},
    {G, Y, Y, 3, 0, 0, re(500), RetryLater, N, N, ""},
    {G, Y, Y, 3, 0, 0, re(599), RetryLater, N, N, ""},
    {G, Y, Y, 3, 0, 0, re(302), RetryLater, N, Y, ""},
    {G, Y, Y, 3, 0, 0, re(600), RetryLater, N, Y, ""},
    {G, Y, Y, 3, 0, 0, re(1), RetryLater, N, Y, ""},
    {G, Y, Y, 3, 0, 0, re(0, " lost "), std::nullopt, N, N, ""},
    {G, Y, Y, 3, 0, 0, re(-1), std::nullopt, N, N, ""},
    // Responses in the part step.
    {P, Y, Y, 3, 0, 0, re(200), UploadParts, N, N, ""},
    {P, Y, Y, 0, 0, 0, re(200), CompleteRetry, N, N, ""},
    {P, Y, Y, 3, 0, 0, re(400), PartRetry, N, N, ""},
    {P, Y, Y, 3, 3, 0, re(400), GrContinue, N, N, ""},
    {P, Y, Y, 3, 2, 0, re(500), PartRetry, N, N, ""},
    {P, Y, Y, 3, 3, 0, re(503), GrContinue, N, N, ""},
    {P, Y, Y, 3, 0, 0, re(403), GrContinue, N, N, ""},
    {P, Y, Y, 3, 0, 0, re(404), GrRestart, Y, N, ""},
    {P, Y, Y, 3, 1, 0, re(429), PartRetry, N, Y, ""},
    {P, Y, Y, 3, 3, 0, re(429), GrContinue, N, Y, ""},
    {P, Y, Y, 3, 0, 0, re(0, "ignored"), std::nullopt, N, N, ""},
    // Responses in the complete step.
    {C, Y, Y, 0, 0, 0, re(201), Delivered, Y, N, ""},
    {C, Y, N, 0, 0, 0, re(201), Delivered, Y, N, "local_copy_kept"},
    {C, Y, Y, 0, 0, 0, re(400, "checksum required"), Park, Y, Y, ""},
    {C, Y, Y, 0, 0, 0, re(400, "bad object key"), GrRestart, Y, Y, ""},
    {C, Y, Y, 0, 0, 0, re(400, "other"), Park, N, Y, ""},
    {C, Y, Y, 0, 0, 0, re(401), Reauth, N, N, ""},
    {C, Y, Y, 0, 0, 0, re(403), RetryLater, N, Y, ""},
    {C, Y, Y, 0, 0, 0, re(409, "object not found"), GrRestart, Y, N, ""},
    {C, Y, Y, 0, 0, 0, re(409, "upload incomplete"), GrContinue, N, N, ""},
    {C, Y, Y, 0, 0, 0, re(410, "upload gone"), GrRestart, Y, N, ""},
    {C, Y, Y, 0, 0, 0, re(409, "other"), RetryLater, N, Y, ""},
    {C, Y, Y, 0, 0, 0, re(410, "object not found"), RetryLater, N, Y, ""},
    {C, Y, Y, 0, 0, 0, re(413), TellUser, Y, N, "file_too_large"},
    {C, Y, Y, 0, 0, 0, re(415), TellUser, Y, N, "not_media"},
    {C, Y, Y, 0, 0, 0, re(501), FallbackLegacy, Y, N, ""},
    {C, Y, Y, 0, 0, 0, re(502), RetryLater, N, N, ""},
    {C, Y, Y, 0, 0, 0, re(402), RetryLater, N, Y, ""},
    {C, Y, Y, 0, 0, 0, re(0), std::nullopt, N, N, ""},
};

TEST(DecideUpload, EveryRuleRow) {
  for (std::size_t i = 0; i < std::size(kRows); ++i) {
    const Row& row = kRows[i];
    const auto result = decideUpload(stateOf(row), row.signal);
    if (!row.action) {
      EXPECT_TRUE(std::holds_alternative<UnknownResponse>(result)) << "row " << i;
      continue;
    }
    const auto* d = std::get_if<Decision>(&result);
    ASSERT_NE(d, nullptr) << "row " << i;
    EXPECT_EQ(actionName(d->action), actionName(*row.action)) << "row " << i;
    EXPECT_EQ(d->forgetUpload, row.forget) << "row " << i;
    EXPECT_EQ(d->reportToTracker, row.report) << "row " << i;
    EXPECT_EQ(d->userError, row.code) << "row " << i;
    EXPECT_EQ(d->userMessageRu, userMessage(row.code)) << "row " << i;
  }
}

Decision decided(const UploadState& state, const Signal& signal) {
  auto result = decideUpload(state, signal);
  EXPECT_TRUE(std::holds_alternative<Decision>(result));
  return std::get<Decision>(result);
}

UploadState journal(Step step) {
  UploadState s;
  s.step = step;
  s.objectKey = "obj/key";
  s.uploadId = "up-1";
  s.journalPresent = true;
  s.journalHasPair = true;
  s.fileMatchesJournal = true;
  s.grantPartsLeft = 2;
  return s;
}

TEST(DecideUpload, NextRequestCarriesThePair) {
  // The answer's pair when it names one, else the journal's.
  auto d = decided(journal(G), Signal::responseFull(200, "", "new/key", "up-2"));
  EXPECT_EQ(d.next, (NextRequest{Call::Part, "new/key", "up-2"}));
  EXPECT_TRUE(d.rememberPair);
  d = decided(journal(G), Signal::response(200, ""));
  EXPECT_EQ(d.next, (NextRequest{Call::Part, "obj/key", "up-1"}));
  EXPECT_TRUE(d.rememberPair);
  d = decided(journal(P), ev(LinksNearExpiry));
  EXPECT_EQ(d.next, (NextRequest{Call::Part, "obj/key", "up-1"}));
  // Restarts and "none" calls carry no pair.
  d = decided(journal(P), Signal::responseFull(404, "", "new/key", "up-2"));
  EXPECT_EQ(d.next, (NextRequest{Call::Grant, "", ""}));
  d = decided(journal(G), Signal::responseFull(403, "", "new/key", "up-2"));
  EXPECT_EQ(d.next, (NextRequest{Call::None, "", ""}));
  // Re-authentication repeats the step's own call.
  for (Step step : {G, P, C}) {
    d = decided(journal(step), re(401));
    EXPECT_EQ(d.next.call, static_cast<Call>(step));
    EXPECT_EQ(d.next.objectKey, "obj/key");
  }
  EXPECT_EQ(decided(journal(C), re(409, "upload incomplete")).next.call, Call::Grant);
  EXPECT_EQ(decided(journal(P), re(500)).next.call, Call::Part);
  EXPECT_EQ(decided(journal(C), ev(NoResponse)).next.call, Call::Complete);
}

TEST(DecideUpload, DigestIsRecomputedWhenTheFileMayHaveChanged) {
  UploadState s = journal(P);
  EXPECT_FALSE(decided(s, re(500)).recomputeSha256);
  s.fileMatchesJournal = false;
  EXPECT_TRUE(decided(s, re(500)).recomputeSha256);
  UploadState changedGrant = journal(G);
  changedGrant.fileMatchesJournal = false;
  EXPECT_FALSE(decided(changedGrant, re(403)).recomputeSha256);  // retry later: no call now
  s.journalPresent = false;
  s.fileMatchesJournal = true;
  EXPECT_TRUE(decided(s, re(500)).recomputeSha256);
  // No call, no digest.
  EXPECT_FALSE(decided(s, ev(RegrantBudgetExhausted)).recomputeSha256);
}

TEST(DecideUpload, LocalCopyGoesOnlyWhenTheDeliveredFileIsUnchanged) {
  UploadState s = journal(C);
  EXPECT_TRUE(decided(s, re(201)).deleteLocalCopy);
  EXPECT_TRUE(decided(journal(G), re(409, "already accepted")).deleteLocalCopy);
  s.fileMatchesJournal = false;
  const auto changed = decided(s, re(201));
  EXPECT_FALSE(changed.deleteLocalCopy);
  EXPECT_EQ(changed.userError, "local_copy_kept");
  EXPECT_EQ(changed.userMessageRu,
            "Файл на диске изменился после отправки. Локальная копия сохранена.");
  UploadState noPair = journal(G);
  noPair.journalHasPair = false;
  EXPECT_FALSE(decided(noPair, re(409, "already accepted")).deleteLocalCopy);
  UploadState grantChanged = journal(G);
  grantChanged.fileMatchesJournal = false;
  EXPECT_FALSE(decided(grantChanged, re(409, "already accepted")).deleteLocalCopy);
}

TEST(DecideUpload, RetriesBackOffAndResetTheirCounters) {
  UploadState s = journal(P);
  const uint64_t expected[] = {2, 4, 8};
  for (uint64_t attempts = 0; attempts < 3; ++attempts) {
    s.partAttemptsDone = attempts;
    const auto d = decided(s, re(500));
    EXPECT_EQ(d.action, PartRetry);
    EXPECT_EQ(d.sleepBeforeRetrySec, expected[attempts]);
    EXPECT_FALSE(d.resetPartAttempts);
  }
  s.partAttemptsDone = 3;
  auto d = decided(s, re(500));
  EXPECT_EQ(d.action, GrContinue);
  EXPECT_EQ(d.sleepBeforeRetrySec, 0u);
  EXPECT_TRUE(d.resetPartAttempts);
  EXPECT_FALSE(d.resetRegrants);

  d = decided(journal(P), re(200));
  EXPECT_TRUE(d.resetRegrants);
  EXPECT_TRUE(d.resetPartAttempts);
  EXPECT_FALSE(d.rememberPair);
  // Continuing from the part step with few attempts keeps the count.
  EXPECT_FALSE(decided(journal(P), re(403)).resetPartAttempts);
}

TEST(DecideUpload, UnknownResponseNamesStepStatusAndBody) {
  auto result = decideUpload(journal(G), re(0, "  timed out \n"));
  ASSERT_TRUE(std::holds_alternative<UnknownResponse>(result));
  EXPECT_EQ(std::get<UnknownResponse>(result).message(),
            "неизвестный ответ на grant: 0 timed out");
  result = decideUpload(journal(P), re(-7, "whatever"));
  EXPECT_EQ(std::get<UnknownResponse>(result).message(), "неизвестный ответ на part: -7 ");
  result = decideUpload(journal(C), re(0));
  EXPECT_EQ(std::get<UnknownResponse>(result).message(), "неизвестный ответ на complete: 0 ");
}

TEST(DecideUpload, FieldsInExportOrder) {
  const auto d = decided(journal(P), re(500));
  const std::vector<Field> expected = {
      {"action", std::string("part_retry")},
      {"next_request", std::vector<Field>{{"call", std::string("part")},
                                          {"object_key", std::string("obj/key")},
                                          {"upload_id", std::string("up-1")}}},
      {"forget_upload", false},
      {"recompute_sha256", false},
      {"delete_local_copy", false},
      {"user_error", std::string()},
      {"user_message_ru", std::string()},
      {"report_to_tracker", false},
      {"sleep_before_retry_sec", int64_t{2}},
      {"remember_pair", false},
      {"reset_part_attempts", false},
      {"reset_regrants", false},
  };
  EXPECT_EQ(d.fields(), expected);
}

TEST(UploadRules, MessagesAndLegacyCodes) {
  EXPECT_EQ(userMessage("too_many_parts"),
            "Файл слишком большой для отправки частями. Разделите запись на части.");
  EXPECT_EQ(userMessage("not_media"), "Это не звук и не видео. Загрузите медиафайл.");
  EXPECT_EQ(userMessage("file_too_large"), "");
  EXPECT_EQ(userMessage(""), "");

  EXPECT_EQ(legacyRefusalCode(413, " file exceeds size limit\n"), "file_too_large");
  EXPECT_EQ(legacyRefusalCode(415, "unsupported media format"), "not_media");
  EXPECT_EQ(legacyRefusalCode(413, "unsupported media format"), std::nullopt);
  EXPECT_EQ(legacyRefusalCode(415, "Unsupported media format"), std::nullopt);
  EXPECT_EQ(legacyRefusalCode(400, "file exceeds size limit"), std::nullopt);
}

TEST(UploadRules, ResendLadder) {
  const int64_t waits[] = {60, 120, 240, 480, 960, 1800};
  for (int64_t taken = 0; taken < 6; ++taken) {
    EXPECT_EQ(resendTaken(taken, 1000), (ResendLadder{taken + 1, 1000 + waits[taken], false}));
  }
  EXPECT_EQ(resendTaken(6, 1000), (ResendLadder{0, 4600, true}));
  EXPECT_EQ(resendTaken(99, 1000), (ResendLadder{0, 4600, true}));
  EXPECT_EQ(resendTaken(-3, 1000), (ResendLadder{-2, 1060, false}));
  const int64_t max = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(resendTaken(0, max).nextAllowedAt, max);
}

TEST(UploadRules, LinkLifetime) {
  const int64_t max = std::numeric_limits<int64_t>::max();
  const int64_t min = std::numeric_limits<int64_t>::min();
  EXPECT_EQ(linksLeftSec(600, 100), 500);
  EXPECT_EQ(linksLeftSec(600, 600), 1);
  EXPECT_EQ(linksLeftSec(600, 10'000), 1);
  EXPECT_EQ(linksLeftSec(600, -5), 605);
  EXPECT_EQ(linksLeftSec(0, 5), 0);
  EXPECT_EQ(linksLeftSec(-1, -5), 0);
  EXPECT_EQ(linksLeftSec(max, min), max);
  EXPECT_EQ(linksLeftSec(1, max), 1);
}

}  // namespace
}  // namespace quorbel::core::upload
