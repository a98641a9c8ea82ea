#pragma once

#include <stop_token>

typedef void CURL;

namespace quorbel::upload {

// Lets a stop end a libcurl transfer early: once `stop` is requested the
// transfer ends with CURLE_ABORTED_BY_CALLBACK at libcurl's next progress
// call, which comes about once a second even while no byte moves (a server
// that accepted and never answers), and at once before a transfer starts.
// `stop` must outlive the transfer. A token that can never be stopped
// leaves the handle as it is.
void endTransferOnStop(CURL* handle, const std::stop_token& stop);

}  // namespace quorbel::upload
