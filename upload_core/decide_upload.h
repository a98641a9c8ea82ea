#pragma once

#include <functional>
#include <string>

#include "upload_core/decision_types.h"

namespace quorbel::upload {

// The whole recovery policy of the direct upload: one reply or event in, the
// next step out. Pure; throws only UploadUnknownResponse, for a reply whose
// status is below 1.
UploadDecision decideUpload(const UploadState& state, const UploadSignal& signal);

// The seam through which callers consult the machine, so tests can script it.
using DecideUploadFn = std::function<UploadDecision(const UploadState&, const UploadSignal&)>;

// The building blocks of decideUpload, exposed so each table can be checked
// on its own.
namespace machine {

struct Outcome {
  UploadAction action = UploadAction::retryLater;
  bool forgetUpload = false;
  bool reportToTracker = false;
  std::string userError;

  bool operator==(const Outcome&) const = default;
};

Outcome onGrantResponse(const UploadState& state, std::int64_t status, const std::string& body);
Outcome onPartResponse(const UploadState& state, std::int64_t status);
Outcome onCompleteResponse(const UploadState& state, std::int64_t status,
                           const std::string& body);
Outcome onEvent(const UploadState& state, UploadEvent event);

// A reply the tables do not expect is retried and reported.
Outcome unknownReplyOutcome(const UploadState& state);
UploadNextRequest nextPair(const UploadState& state, const Outcome& outcome,
                           const UploadSignal& signal);
bool mayDeleteCopy(const UploadState& state, const UploadSignal& signal, UploadAction action);

}  // namespace machine

}  // namespace quorbel::upload
