#include "upload_core/transfer_stop.h"

#include <curl/curl.h>

namespace quorbel::upload {

namespace {

int progress(void* stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::stop_token*>(stop)->stop_requested() ? 1 : 0;
}

}  // namespace

void endTransferOnStop(CURL* handle, const std::stop_token& stop) {
  if (handle == nullptr || !stop.stop_possible()) return;
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &progress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, const_cast<std::stop_token*>(&stop));
}

}  // namespace quorbel::upload
