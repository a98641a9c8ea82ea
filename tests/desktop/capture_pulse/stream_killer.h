#pragma once

#include <pulse/pulseaudio.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quorbel::test {

// A client of the server's own that ends the recording streams on a
// source, as a server does that cannot give them or lost their device.
class StreamKiller {
 public:
  StreamKiller() : loop_(pa_mainloop_new()) {
    context_ = pa_context_new(pa_mainloop_get_api(loop_), "stream-killer");
    pa_context_connect(context_, nullptr, PA_CONTEXT_NOFLAGS, nullptr);
    while (pa_context_get_state(context_) != PA_CONTEXT_READY &&
           PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) {
      pa_mainloop_iterate(loop_, 1, nullptr);
    }
  }
  ~StreamKiller() {
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    pa_mainloop_free(loop_);
  }
  bool ready() const { return pa_context_get_state(context_) == PA_CONTEXT_READY; }

  // The index of the source named `name`.
  std::uint32_t sourceNamed(const std::string& name) {
    std::uint32_t index = PA_INVALID_INDEX;
    run(pa_context_get_source_info_by_name(
        context_, name.c_str(),
        [](pa_context*, const pa_source_info* info, int eol, void* data) {
          if (eol == 0 && info != nullptr) *static_cast<std::uint32_t*>(data) = info->index;
        },
        &index));
    return index;
  }

  // Ends the streams recording from `source` now; how many.
  int endStreamsOn(std::uint32_t source) {
    struct Found {
      std::uint32_t source;
      std::vector<std::uint32_t> outputs;
    } found{source, {}};
    run(pa_context_get_source_output_info_list(
        context_,
        [](pa_context*, const pa_source_output_info* info, int eol, void* data) {
          auto& f = *static_cast<Found*>(data);
          if (eol == 0 && info != nullptr && info->source == f.source) f.outputs.push_back(info->index);
        },
        &found));
    for (std::uint32_t output : found.outputs) {
      run(pa_context_kill_source_output(context_, output, nullptr, nullptr));
    }
    return static_cast<int>(found.outputs.size());
  }

 private:
  void run(pa_operation* operation) {
    if (operation == nullptr) return;
    while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING &&
           pa_context_get_state(context_) == PA_CONTEXT_READY) {
      pa_mainloop_iterate(loop_, 1, nullptr);
    }
    pa_operation_unref(operation);
  }

  pa_mainloop* loop_;
  pa_context* context_;
};

}  // namespace quorbel::test
