// The connection to the daemon and the graph kept from its registry.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "platform/audio/pipewire/pipewire_impl.h"
#include "platform/ids/uuid_text.h"

namespace quorbel::platform {

namespace {

pw::Props propsOf(const spa_dict* dict) {
  pw::Props out;
  if (dict == nullptr) return out;
  for (std::uint32_t i = 0; i < dict->n_items; ++i) {
    const spa_dict_item& item = dict->items[i];
    if (item.key != nullptr && item.value != nullptr) out[item.key] = item.value;
  }
  return out;
}

bool isType(const char* type, const char* wanted) {
  return type != nullptr && std::string_view(type) == wanted;
}

// ---- C callbacks: each hands over to the Impl ----

void coreDone(void* data, std::uint32_t id, int seq) {
  auto* impl = static_cast<PipeWireAudio::Impl*>(data);
  if (id == PW_ID_CORE) {
    impl->doneSeq = seq;
    pw_thread_loop_signal(impl->loop, false);
  }
}

void coreError(void* data, std::uint32_t id, int, int res, const char*) {
  auto* impl = static_cast<PipeWireAudio::Impl*>(data);
  if (id == PW_ID_CORE && res == -EPIPE) impl->onDisconnected();
}

const pw_core_events coreEvents = [] {
  pw_core_events e{};
  e.version = PW_VERSION_CORE_EVENTS;
  e.done = coreDone;
  e.error = coreError;
  return e;
}();

void registryGlobal(void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t,
                    const spa_dict* props) {
  static_cast<PipeWireAudio::Impl*>(data)->onGlobal(id, type, props);
}

void registryGlobalRemove(void* data, std::uint32_t id) {
  static_cast<PipeWireAudio::Impl*>(data)->onGlobalRemove(id);
}

const pw_registry_events registryEvents = [] {
  pw_registry_events e{};
  e.version = PW_VERSION_REGISTRY_EVENTS;
  e.global = registryGlobal;
  e.global_remove = registryGlobalRemove;
  return e;
}();

void nodeInfo(void* data, const pw_node_info* info) {
  auto* object = static_cast<BoundObject*>(data);
  object->impl->onNodeInfo(object->id, info);
}

const pw_node_events nodeEvents = [] {
  pw_node_events e{};
  e.version = PW_VERSION_NODE_EVENTS;
  e.info = nodeInfo;
  return e;
}();

void clientInfo(void* data, const pw_client_info* info) {
  auto* object = static_cast<BoundObject*>(data);
  object->impl->onClientInfo(object->id, info);
}

const pw_client_events clientEvents = [] {
  pw_client_events e{};
  e.version = PW_VERSION_CLIENT_EVENTS;
  e.info = clientInfo;
  return e;
}();

int metadataProperty(void* data, std::uint32_t subject, const char* key, const char*,
                     const char* value) {
  auto* object = static_cast<BoundObject*>(data);
  if (subject == PW_ID_CORE) object->impl->onDefault(key, value);
  return 0;
}

const pw_metadata_events metadataEvents = [] {
  pw_metadata_events e{};
  e.version = PW_VERSION_METADATA_EVENTS;
  e.property = metadataProperty;
  return e;
}();

// The daemon removed the object (or we destroyed the proxy): forget it.
void proxyRemoved(void* data) {
  auto* object = static_cast<BoundObject*>(data);
  pw_proxy_destroy(object->proxy);
}

void proxyDestroy(void* data) {
  auto* object = static_cast<BoundObject*>(data);
  spa_hook_remove(&object->objectHook);
  spa_hook_remove(&object->proxyHook);
  object->proxy = nullptr;
}

const pw_proxy_events proxyEvents = [] {
  pw_proxy_events e{};
  e.version = PW_VERSION_PROXY_EVENTS;
  e.removed = proxyRemoved;
  e.destroy = proxyDestroy;
  return e;
}();

}  // namespace

// ---- registry ----

std::uint64_t PipeWireAudio::Impl::serialOfLocked(const pw::Props& props, std::uint32_t id) {
  std::uint64_t serial = id;  // a daemon too old to number its objects: the global id
  if (auto own = pw::intProp(props, PW_KEY_OBJECT_SERIAL); own && *own > 0) {
    serial = static_cast<std::uint64_t>(*own);
  }
  serial += serialBase;
  maxSerial = std::max(maxSerial, serial);
  return serial;
}

void PipeWireAudio::Impl::bind(std::uint32_t id, const char* type, std::uint32_t version,
                               BoundObject::Kind kind) {
  auto object = std::make_unique<BoundObject>();
  object->impl = this;
  object->id = id;
  object->kind = kind;
  object->proxy = static_cast<pw_proxy*>(pw_registry_bind(registry, id, type, version, 0));
  if (object->proxy == nullptr) return;
  switch (kind) {
    case BoundObject::Kind::node:
      pw_proxy_add_object_listener(object->proxy, &object->objectHook, &nodeEvents, object.get());
      break;
    case BoundObject::Kind::client:
      pw_proxy_add_object_listener(object->proxy, &object->objectHook, &clientEvents,
                                   object.get());
      break;
    case BoundObject::Kind::metadata:
      pw_proxy_add_object_listener(object->proxy, &object->objectHook, &metadataEvents,
                                   object.get());
      break;
  }
  pw_proxy_add_listener(object->proxy, &object->proxyHook, &proxyEvents, object.get());
  std::lock_guard lock(mutex);
  if (kind == BoundObject::Kind::metadata) defaultMetadata = object.get();
  bound[id] = std::move(object);
}

void PipeWireAudio::Impl::unbind(std::uint32_t id) {
  std::unique_ptr<BoundObject> object;
  {
    std::lock_guard lock(mutex);
    auto it = bound.find(id);
    if (it == bound.end()) return;
    object = std::move(it->second);
    bound.erase(it);
    if (defaultMetadata == object.get()) defaultMetadata = nullptr;
  }
  if (object->proxy != nullptr) pw_proxy_destroy(object->proxy);
}

void PipeWireAudio::Impl::onGlobal(std::uint32_t id, const char* type, const spa_dict* dict) {
  pw::Props props = propsOf(dict);
  if (isType(type, PW_TYPE_INTERFACE_Node)) {
    {
      std::lock_guard lock(mutex);
      pw::NodeEntry& node = graph.nodes[id];
      node.id = id;
      node.serial = serialOfLocked(props, id);
      node.props = std::move(props);
    }
    bind(id, type, PW_VERSION_NODE, BoundObject::Kind::node);
  } else if (isType(type, PW_TYPE_INTERFACE_Client)) {
    {
      std::lock_guard lock(mutex);
      pw::ClientEntry& client = graph.clients[id];
      client.id = id;
      client.serial = serialOfLocked(props, id);
      client.props = std::move(props);
    }
    bind(id, type, PW_VERSION_CLIENT, BoundObject::Kind::client);
  } else if (isType(type, PW_TYPE_INTERFACE_Port)) {
    pw::PortEntry port = pw::portFrom(id, props);
    std::lock_guard lock(mutex);
    graph.ports[id] = std::move(port);
  } else if (isType(type, PW_TYPE_INTERFACE_Link)) {
    const pw::LinkEntry link = pw::linkFrom(id, props);
    std::lock_guard lock(mutex);
    graph.links[id] = link;
  } else if (isType(type, PW_TYPE_INTERFACE_Metadata)) {
    if (pw::textProp(props, PW_KEY_METADATA_NAME) == "default") {
      bind(id, type, PW_VERSION_METADATA, BoundObject::Kind::metadata);
    }
    return;
  } else {
    return;
  }
  reconcile();
}

void PipeWireAudio::Impl::onGlobalRemove(std::uint32_t id) {
  {
    std::lock_guard lock(mutex);
    if (auto client = graph.clients.find(id); client != graph.clients.end()) {
      claimChecks.forget(client->second.serial);
    }
    graph.nodes.erase(id);
    graph.clients.erase(id);
    graph.ports.erase(id);
    graph.links.erase(id);
  }
  unbind(id);
  reconcile();
}

void PipeWireAudio::Impl::onNodeInfo(std::uint32_t id, const pw_node_info* info) {
  if (info == nullptr) return;
  {
    std::lock_guard lock(mutex);
    auto it = graph.nodes.find(id);
    if (it == graph.nodes.end()) return;
    if ((info->change_mask & PW_NODE_CHANGE_MASK_PROPS) != 0 && info->props != nullptr) {
      pw::Props props = propsOf(info->props);
      it->second.serial = serialOfLocked(props, id);
      it->second.props = std::move(props);
    }
    it->second.running = info->state == PW_NODE_STATE_RUNNING;
  }
  reconcile();
}

void PipeWireAudio::Impl::onClientInfo(std::uint32_t id, const pw_client_info* info) {
  if (info == nullptr || (info->change_mask & PW_CLIENT_CHANGE_MASK_PROPS) == 0 ||
      info->props == nullptr) {
    return;
  }
  {
    std::lock_guard lock(mutex);
    auto it = graph.clients.find(id);
    if (it == graph.clients.end()) return;
    it->second.props = propsOf(info->props);
    // Our own connection tells whether the daemon's pids are ours: a daemon
    // in another pid namespace sees us under another number.
    if (pw::textProp(it->second.props, "quorbel.connection") == token) {
      const auto pid = pw::intProp(it->second.props, PW_KEY_SEC_PID);
      graph.pidsTrusted = pid && *pid == static_cast<std::int64_t>(::getpid());
    }
  }
  reconcile();
}

void PipeWireAudio::Impl::onDefault(const char* key, const char* value) {
  std::lock_guard lock(mutex);
  if (key == nullptr) {
    graph.defaultSink.clear();
    graph.defaultSource.clear();
    return;
  }
  const std::string k = key;
  std::string* target = k == "default.audio.sink"     ? &graph.defaultSink
                         : k == "default.audio.source" ? &graph.defaultSource
                                                       : nullptr;
  if (target == nullptr) return;
  *target = pw::defaultNodeName(value);
}

void PipeWireAudio::Impl::onDisconnected() {
  {
    std::lock_guard lock(mutex);
    if (!connected) return;
    connected = false;
    caughtUp = false;
    // Without its daemon nothing of the graph exists any more; the next
    // daemon numbers its connections afresh.
    graph = pw::Graph{};
    claimChecks.clear();
  }
  pw_thread_loop_signal(loop, false);
  lost();
}

// ---- the connection ----

bool PipeWireAudio::Impl::openLocked(double) {
  pw_properties* props = pw_properties_new(PW_KEY_APP_NAME, "Quorbel", "quorbel.connection",
                                           token.c_str(), nullptr);
  core = pw_context_connect(context, props, 0);
  if (core == nullptr) return false;
  doneSeq = -1;
  {
    std::lock_guard guard(mutex);
    connected = true;
    caughtUp = false;
    ++generation;
    if (generation > 1) serialBase = maxSerial + 1;
    graph = pw::Graph{};
  }
  pw_core_add_listener(core, &coreHook, &coreEvents, this);
  registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
  pw_registry_add_listener(registry, &registryHook, &registryEvents, this);
  return true;
}

void PipeWireAudio::Impl::closeLocked() {
  std::vector<std::uint32_t> ids;
  {
    std::lock_guard guard(mutex);
    connected = false;
    caughtUp = false;
    for (const auto& [id, object] : bound) ids.push_back(id);
  }
  for (std::uint32_t id : ids) unbind(id);
  if (registry != nullptr) {
    spa_hook_remove(&registryHook);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
    registry = nullptr;
  }
  if (core != nullptr) {
    spa_hook_remove(&coreHook);
    // Filters and streams must go before the connection they live on.
    if (coreUsers[core] > 0) {
      retiredCores.push_back(core);
    } else {
      coreUsers.erase(core);
      pw_core_disconnect(core);
    }
    core = nullptr;
  }
}

void PipeWireAudio::Impl::useCore(pw_core* on) { ++coreUsers[on]; }

void PipeWireAudio::Impl::releaseCore(pw_core* on) {
  auto users = coreUsers.find(on);
  if (users == coreUsers.end() || --users->second > 0) return;
  coreUsers.erase(users);
  auto retired = std::find(retiredCores.begin(), retiredCores.end(), on);
  if (retired == retiredCores.end()) return;
  retiredCores.erase(retired);
  pw_core_disconnect(on);
}

bool PipeWireAudio::Impl::sync(double timeout) {
  LoopLock lock(loop);
  {
    std::lock_guard guard(mutex);
    if (!connected || core == nullptr) return false;
  }
  const int seq = pw_core_sync(core, PW_ID_CORE, 0);
  timespec deadline{};
  pw_thread_loop_get_time(loop, &deadline, static_cast<std::int64_t>(timeout * 1e9));
  while (doneSeq < seq) {
    {
      std::lock_guard guard(mutex);
      if (!connected) return false;
    }
    if (pw_thread_loop_timed_wait_full(loop, &deadline) != 0) return false;
  }
  return true;
}

void PipeWireAudio::Impl::noteLateness(std::uint64_t cycleNanos) {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  const std::uint64_t now =
      static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
  const std::uint64_t late = now > cycleNanos ? now - cycleNanos : 0;
  const auto us = static_cast<std::uint32_t>(std::min<std::uint64_t>(late / 1000, UINT32_MAX));
  const std::uint64_t n = latenessCount.fetch_add(1, std::memory_order_relaxed);
  latenessUs[n % latenessSlots].store(us, std::memory_order_relaxed);
  std::uint32_t seen = latenessMaxUs.load(std::memory_order_relaxed);
  while (us > seen && !latenessMaxUs.compare_exchange_weak(seen, us, std::memory_order_relaxed)) {
  }
}

void PipeWireAudio::Impl::noteKept(std::uint64_t nsec, std::uint64_t frames, double rate, bool mic,
                                   bool call) {
  const std::uint64_t n = keptCount.load(std::memory_order_relaxed);
  KeptSlot& slot = kept[n % keptSlots];
  slot.nsec.store(nsec, std::memory_order_relaxed);
  slot.frames.store(frames, std::memory_order_relaxed);
  slot.rate.store(static_cast<std::uint32_t>(rate), std::memory_order_relaxed);
  slot.halves.store(static_cast<std::uint8_t>((mic ? 1 : 0) | (call ? 2 : 0)), std::memory_order_relaxed);
  keptCount.store(n + 1, std::memory_order_release);
}

PipeWireAudio::PipeWireAudio()
    : ServerAudio(std::make_unique<Impl>()), impl_(static_cast<Impl*>(&driver())) {}

std::shared_ptr<PipeWireAudio> PipeWireAudio::connect(double timeout, LogSink log) {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });

  std::shared_ptr<PipeWireAudio> audio(new PipeWireAudio());
  Impl& impl = *audio->impl_;
  impl.token = newUuidText();
  impl.log = std::move(log);
  impl.loop = pw_thread_loop_new("quorbel-pipewire", nullptr);
  if (impl.loop == nullptr) return nullptr;
  // The client configuration PipeWire's own recorders use: its real-time
  // module raises the thread our capture runs on to real-time priority
  // where the desktop grants it (the rtprio limit, or RTKit). A busy
  // machine then cannot make that thread miss the graph's cycles, whose
  // audio would be lost.
  impl.context = pw_context_new(pw_thread_loop_get_loop(impl.loop),
                                pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
  if (impl.context == nullptr) return nullptr;
  impl.watchServer("com.quorbel.pipewire.reconnect", pipeWireSocketPath());
  if (pw_thread_loop_start(impl.loop) < 0) return nullptr;
  if (!impl.connectFirst(timeout)) return nullptr;
  return audio;
}

PipeWireAudio::~PipeWireAudio() {
  Impl& impl = *impl_;
  if (impl.loop == nullptr) return;
  impl.shutDown();
  {
    LoopLock lock(impl.loop);
    for (pw_core* retired : impl.retiredCores) pw_core_disconnect(retired);
    impl.retiredCores.clear();
  }
  pw_thread_loop_stop(impl.loop);
  if (impl.context != nullptr) pw_context_destroy(impl.context);
  pw_thread_loop_destroy(impl.loop);
}

PipeWireAudio::Lateness PipeWireAudio::callbackLateness() const {
  const Impl& impl = *impl_;
  Lateness out;
  const std::uint64_t count = impl.latenessCount.load();
  out.cycles = static_cast<std::size_t>(count);
  if (count == 0) return out;
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, Impl::latenessSlots));
  std::vector<std::uint32_t> values(n);
  for (std::size_t i = 0; i < n; ++i) values[i] = impl.latenessUs[i].load();
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(n / 2), values.end());
  out.medianMs = values[n / 2] / 1000.0;
  out.maxMs = impl.latenessMaxUs.load() / 1000.0;
  return out;
}

std::vector<PipeWireAudio::KeptSilence> PipeWireAudio::keptSilences() const {
  const Impl& impl = *impl_;
  const std::uint64_t count = impl.keptCount.load(std::memory_order_acquire);
  const std::uint64_t first = count > Impl::keptSlots ? count - Impl::keptSlots : 0;
  std::vector<KeptSilence> out;
  for (std::uint64_t i = first; i < count; ++i) {
    const Impl::KeptSlot& slot = impl.kept[i % Impl::keptSlots];
    const std::uint32_t rate = std::max<std::uint32_t>(1, slot.rate.load(std::memory_order_relaxed));
    const std::uint8_t halves = slot.halves.load(std::memory_order_relaxed);
    out.push_back(KeptSilence{static_cast<double>(slot.nsec.load(std::memory_order_relaxed)) / 1e9,
                              static_cast<double>(slot.frames.load(std::memory_order_relaxed)) / rate,
                              (halves & 1) != 0, (halves & 2) != 0});
  }
  return out;
}

}  // namespace quorbel::platform
