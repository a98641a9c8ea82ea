#pragma once

#include <stop_token>

#include <curl/curl.h>

namespace quorbel::upload {

// Runs the transfer of `handle`, as curl_easy_perform does, until it ends or
// `stop` is requested. A stop ends it at once with CURLE_ABORTED_BY_CALLBACK,
// also while no byte moves (a server that accepted and never answers): the
// wait for the socket is woken, rather than left to libcurl's next progress
// call, which can be a second away, and in every stage of the transfer, the
// name lookup included: a lookup still running is left to end on its own
// thread. A stop already requested starts nothing.
// The thread's connections are kept between its transfers, as libcurl keeps
// them for an easy handle. A token that can never be stopped leaves the
// transfer to curl_easy_perform.
CURLcode performUntilStop(CURL* handle, const std::stop_token& stop);

}  // namespace quorbel::upload
