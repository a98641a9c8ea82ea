#include "upload_core/transfer_stop.h"

namespace quorbel::upload {

namespace {

// One multi handle per thread: its connection cache outlives each transfer,
// as the one hidden inside an easy handle does.
struct ThreadMulti {
  CURLM* multi = curl_multi_init();
  ~ThreadMulti() {
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
};

int progress(void* stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::stop_token*>(stop)->stop_requested() ? 1 : 0;
}

}  // namespace

CURLcode performUntilStop(CURL* handle, const std::stop_token& stop) {
  if (handle == nullptr) return CURLE_BAD_FUNCTION_ARGUMENT;
  if (!stop.stop_possible()) return curl_easy_perform(handle);
  if (stop.stop_requested()) return CURLE_ABORTED_BY_CALLBACK;
  // A stop between two of libcurl's steps (a long read of the body) ends the
  // transfer from inside as well.
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &progress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, const_cast<std::stop_token*>(&stop));
  // Removing a transfer whose name lookup is still running would otherwise
  // wait for getaddrinfo on the threaded resolver (10 s and more with a dead
  // name server): this leaves the lookup's thread to finish on its own.
  curl_easy_setopt(handle, CURLOPT_QUICK_EXIT, 1L);

  thread_local ThreadMulti local;
  CURLM* multi = local.multi;
  if (multi == nullptr || curl_multi_add_handle(multi, handle) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode result = CURLE_ABORTED_BY_CALLBACK;
  {
    // curl_multi_wakeup may be called from any thread while the loop polls.
    const std::stop_callback wake(stop, [multi] { curl_multi_wakeup(multi); });
    bool done = false;
    while (!done && !stop.stop_requested()) {
      int running = 0;
      if (curl_multi_perform(multi, &running) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == handle) {
          result = message->data.result;
          done = true;
        }
      }
      if (done) break;
      if (running == 0) {
        result = CURLE_FAILED_INIT;  // ended without telling how: never seen
        break;
      }
      if (curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
    }
  }
  curl_multi_remove_handle(multi, handle);
  // The handle goes back to a pool: it carries no pointer to this stop.
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, nullptr);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, nullptr);
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 1L);
  return result;
}

}  // namespace quorbel::upload
