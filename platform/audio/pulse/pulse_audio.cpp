// The connection to the PulseAudio server and the world kept from its
// answers and events.
#include <unistd.h>

#include "platform/audio/pulse/pulse_impl.h"

namespace quorbel::platform {

namespace {

using Impl = PulseAudio::Impl;

std::uint32_t clampChannels(std::uint8_t channels) { return channels == 0 ? 2u : channels; }

// ---- C callbacks: each hands over to the Impl ----

void contextState(pa_context* context, void* data) {
  static_cast<Impl*>(data)->onContextState(context);
}

void subscribed(pa_context*, pa_subscription_event_type_t type, std::uint32_t index, void* data) {
  static_cast<Impl*>(data)->onEvent(type, index);
}

// An answer for another connection than the current one is stale.
bool current(pa_context* from, Impl& impl) { return from == impl.context; }

void serverInfo(pa_context* from, const pa_server_info* info, void* data) {
  auto& impl = *static_cast<Impl*>(data);
  if (info != nullptr && current(from, impl)) {
    std::lock_guard lock(impl.mutex);
    impl.world.defaultSink = info->default_sink_name != nullptr ? info->default_sink_name : "";
    impl.world.defaultSource =
        info->default_source_name != nullptr ? info->default_source_name : "";
  }
  pa_threaded_mainloop_signal(impl.loop, 0);
}

void sinkInfo(pa_context* from, const pa_sink_info* info, int eol, void* data) {
  auto& impl = *static_cast<Impl*>(data);
  if (eol != 0 || info == nullptr || !current(from, impl)) return;
  {
    std::lock_guard lock(impl.mutex);
    pa::DeviceEntry& d = impl.world.sinks[info->index];
    d.index = info->index;
    d.objectID = impl.deviceIDLocked("sink", info->index);
    d.name = info->name != nullptr ? info->name : "";
    d.description = info->description != nullptr ? info->description : "";
    d.props = propsOf(info->proplist);
    d.channels = clampChannels(info->sample_spec.channels);
    d.rate = info->sample_spec.rate;
    d.running = info->state == PA_SINK_RUNNING;
    d.monitorSource = info->monitor_source_name != nullptr ? info->monitor_source_name : "";
  }
  impl.reconcile();
}

void sourceInfo(pa_context* from, const pa_source_info* info, int eol, void* data) {
  auto& impl = *static_cast<Impl*>(data);
  if (eol != 0 || info == nullptr || !current(from, impl)) return;
  {
    std::lock_guard lock(impl.mutex);
    pa::DeviceEntry& d = impl.world.sources[info->index];
    d.index = info->index;
    d.objectID = impl.deviceIDLocked("source", info->index);
    d.name = info->name != nullptr ? info->name : "";
    d.description = info->description != nullptr ? info->description : "";
    d.props = propsOf(info->proplist);
    d.channels = clampChannels(info->sample_spec.channels);
    d.rate = info->sample_spec.rate;
    d.running = info->state == PA_SOURCE_RUNNING;
    d.monitorOf = info->monitor_of_sink;
  }
  impl.reconcile();
}

void clientInfo(pa_context* from, const pa_client_info* info, int eol, void* data) {
  auto& impl = *static_cast<Impl*>(data);
  if (eol != 0 || info == nullptr || !current(from, impl)) return;
  {
    std::lock_guard lock(impl.mutex);
    pa::ClientEntry& c = impl.world.clients[info->index];
    c.index = info->index;
    c.props = propsOf(info->proplist);
  }
  impl.reconcile();
}

void storeStream(Impl& impl, std::map<std::uint32_t, pa::StreamEntry>& into, std::uint32_t index,
                 std::uint32_t client, std::uint32_t device, const pa_proplist* props,
                 int corked) {
  {
    std::lock_guard lock(impl.mutex);
    pa::StreamEntry& s = into[index];
    s.index = index;
    s.client = client;
    s.device = device;
    s.props = propsOf(props);
    s.corked = corked != 0;
  }
  impl.reconcile();
}

void sinkInputInfo(pa_context* from, const pa_sink_input_info* info, int eol, void* data) {
  auto& impl = *static_cast<Impl*>(data);
  if (eol != 0 || info == nullptr || !current(from, impl)) return;
  storeStream(impl, impl.world.sinkInputs, info->index, info->client, info->sink, info->proplist,
              info->corked);
}

// Answers come in the order asked: this one answers every question of
// where an input plays asked before it.
void sinkInputWhereabouts(pa_context* from, const pa_sink_input_info* info, int eol, void* data) {
  auto& impl = *static_cast<Impl*>(data);
  if (!current(from, impl)) return;
  if (eol == 0) {
    sinkInputInfo(from, info, eol, data);
    return;
  }
  ++impl.whereaboutsAnswered;
  impl.reconcile();
}

void sourceOutputInfo(pa_context* from, const pa_source_output_info* info, int eol, void* data) {
  auto& impl = *static_cast<Impl*>(data);
  if (eol != 0 || info == nullptr || !current(from, impl)) return;
  storeStream(impl, impl.world.sourceOutputs, info->index, info->client, info->source,
              info->proplist, info->corked);
}

void drop(pa_operation* operation) {
  if (operation != nullptr) pa_operation_unref(operation);
}

}  // namespace

pa::Props propsOf(const pa_proplist* list) {
  pa::Props out;
  if (list == nullptr) return out;
  void* state = nullptr;
  while (const char* key = pa_proplist_iterate(list, &state)) {
    // Only text values; binary ones say nothing we read.
    if (const char* value = pa_proplist_gets(list, key)) out[key] = value;
  }
  return out;
}

AudioObjectID Impl::deviceIDLocked(const char* kind, std::uint32_t index) {
  const std::string key =
      std::string(kind) + ":" + std::to_string(generation) + ":" + std::to_string(index);
  auto [it, fresh] = deviceIDs.try_emplace(key, 0);
  if (fresh) it->second = nextDeviceID++;
  return it->second;
}

// ---- events ----

void Impl::onContextState(pa_context* from) {
  pa_threaded_mainloop_signal(loop, 0);
  if (from != context) return;
  const pa_context_state_t state = pa_context_get_state(from);
  if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) onDisconnected();
}

void Impl::onEvent(pa_subscription_event_type_t type, std::uint32_t index) {
  const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  if ((type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE) {
    {
      std::lock_guard lock(mutex);
      pa::World& w = world;
      switch (facility) {
        case PA_SUBSCRIPTION_EVENT_SINK: w.sinks.erase(index); break;
        case PA_SUBSCRIPTION_EVENT_SOURCE: w.sources.erase(index); break;
        case PA_SUBSCRIPTION_EVENT_SINK_INPUT: w.sinkInputs.erase(index); break;
        case PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT: w.sourceOutputs.erase(index); break;
        case PA_SUBSCRIPTION_EVENT_CLIENT:
          w.clients.erase(index);
          claimChecks.forget((generation << 32) | index);
          break;
        default: break;
      }
    }
    reconcile();
    return;
  }
  switch (facility) {
    case PA_SUBSCRIPTION_EVENT_SINK:
      drop(pa_context_get_sink_info_by_index(context, index, sinkInfo, this));
      break;
    case PA_SUBSCRIPTION_EVENT_SOURCE:
      drop(pa_context_get_source_info_by_index(context, index, sourceInfo, this));
      break;
    case PA_SUBSCRIPTION_EVENT_SINK_INPUT:
      drop(pa_context_get_sink_input_info(context, index, sinkInputInfo, this));
      break;
    case PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT:
      drop(pa_context_get_source_output_info(context, index, sourceOutputInfo, this));
      break;
    case PA_SUBSCRIPTION_EVENT_CLIENT:
      drop(pa_context_get_client_info(context, index, clientInfo, this));
      break;
    case PA_SUBSCRIPTION_EVENT_SERVER:
      drop(pa_context_get_server_info(context, serverInfo, this));
      break;
    default:
      break;
  }
}

std::uint64_t Impl::askSinkInput(std::uint32_t index) {
  pa_operation* asked = pa_context_get_sink_input_info(context, index, sinkInputWhereabouts, this);
  if (asked == nullptr) return 0;
  pa_operation_unref(asked);
  return ++whereaboutsAsked;
}

void Impl::requestAll() {
  const auto mask = static_cast<pa_subscription_mask_t>(
      PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SINK_INPUT |
      PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT | PA_SUBSCRIPTION_MASK_CLIENT |
      PA_SUBSCRIPTION_MASK_SERVER);
  drop(pa_context_subscribe(context, mask, nullptr, nullptr));
  drop(pa_context_get_server_info(context, serverInfo, this));
  drop(pa_context_get_sink_info_list(context, sinkInfo, this));
  drop(pa_context_get_source_info_list(context, sourceInfo, this));
  drop(pa_context_get_client_info_list(context, clientInfo, this));
  drop(pa_context_get_sink_input_info_list(context, sinkInputInfo, this));
  drop(pa_context_get_source_output_info_list(context, sourceOutputInfo, this));
}

void Impl::onDisconnected() {
  {
    std::lock_guard lock(mutex);
    if (!connected) return;
    connected = false;
    caughtUp = false;
    // Without its server nothing of the world exists any more.
    world = pa::World{};
  }
  liveGeneration.store(0);
  lost();
}

// ---- the connection ----

bool Impl::waitLocked(const std::function<bool()>& done, double timeout) {
  struct Alarm {
    pa_threaded_mainloop* loop;
    bool expired;
  } alarm{loop, false};
  pa_time_event* event = pa_context_rttime_new(
      context, pa_rtclock_now() + static_cast<pa_usec_t>(timeout * 1e6),
      [](pa_mainloop_api*, pa_time_event*, const timeval*, void* data) {
        auto* a = static_cast<Alarm*>(data);
        a->expired = true;
        pa_threaded_mainloop_signal(a->loop, 0);
      },
      &alarm);
  while (!done() && !alarm.expired) pa_threaded_mainloop_wait(loop);
  api->time_free(event);
  return done();
}

bool Impl::openLocked(double timeout) {
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Quorbel");
  pa_context* made = pa_context_new_with_proplist(api, "Quorbel", props);
  pa_proplist_free(props);
  if (made == nullptr) return false;
  context = made;
  pa_context_set_state_callback(made, contextState, this);
  pa_context_set_subscribe_callback(made, subscribed, this);
  // Never start a server of our own: the desktop runs one or it does not.
  if (pa_context_connect(made, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    closeLocked();
    return false;
  }
  const auto settled = [made] {
    const pa_context_state_t s = pa_context_get_state(made);
    return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
  };
  if (!waitLocked(settled, timeout) || pa_context_get_state(made) != PA_CONTEXT_READY) {
    closeLocked();
    return false;
  }
  {
    std::lock_guard lock(mutex);
    connected = true;
    caughtUp = false;
    ++generation;
    world = pa::World{};
    world.generation = generation;
    world.ownClient = pa_context_get_index(made);
  }
  // Questions the connection before never answered wait for nothing.
  whereaboutsAnswered = whereaboutsAsked;
  liveGeneration.store(generation);
  requestAll();
  return true;
}

void Impl::closeLocked() {
  {
    std::lock_guard lock(mutex);
    connected = false;
    caughtUp = false;
  }
  liveGeneration.store(0);
  if (context == nullptr) return;
  pa_context_set_state_callback(context, nullptr, nullptr);
  pa_context_set_subscribe_callback(context, nullptr, nullptr);
  pa_context_disconnect(context);
  // Streams of ours still made on it hold their own reference.
  pa_context_unref(context);
  context = nullptr;
}

bool Impl::sync(double timeout) {
  PulseLoopLock lock(loop);
  {
    std::lock_guard guard(mutex);
    if (!connected || context == nullptr) return false;
  }
  // Answers come in the order asked: once this one is here, so are all
  // before it.
  pa_operation* op = pa_context_get_server_info(context, serverInfo, this);
  if (op == nullptr) return false;
  const bool answered = waitLocked(
      [&] {
        std::lock_guard guard(mutex);
        return !connected || pa_operation_get_state(op) != PA_OPERATION_RUNNING;
      },
      timeout);
  const bool done = answered && pa_operation_get_state(op) == PA_OPERATION_DONE;
  pa_operation_unref(op);
  std::lock_guard guard(mutex);
  return done && connected;
}

PulseAudio::PulseAudio()
    : ServerAudio(std::make_unique<Impl>()), impl_(static_cast<Impl*>(&driver())) {}

std::shared_ptr<PulseAudio> PulseAudio::connect(double timeout, LogSink log) {
  std::shared_ptr<PulseAudio> audio(new PulseAudio());
  Impl& impl = *audio->impl_;
  impl.log = std::move(log);
  impl.loop = pa_threaded_mainloop_new();
  if (impl.loop == nullptr) return nullptr;
  impl.api = pa_threaded_mainloop_get_api(impl.loop);
  pa_threaded_mainloop_set_name(impl.loop, "quorbel-pulse");
  // Also a server lost the moment after it first answered is reached again.
  impl.watchServer("com.quorbel.pulse.reconnect", pulseSocketPath());
  if (pa_threaded_mainloop_start(impl.loop) < 0) return nullptr;
  if (!impl.connectFirst(timeout)) return nullptr;
  return audio;
}

PulseAudio::~PulseAudio() {
  Impl& impl = *impl_;
  if (impl.loop == nullptr) return;
  impl.shutDown();
  pa_threaded_mainloop_stop(impl.loop);
  pa_threaded_mainloop_free(impl.loop);
}

}  // namespace quorbel::platform
