#pragma once

// Inside the PipeWire backend: the connection, the graph kept from the
// registry, and the captures. Lock order: the thread loop's lock, then
// `mutex`; never the other way round. Registry events arrive on the loop
// thread with the loop's lock held.

// Its interfaces are C macros full of C casts, expanded in our own files.
#pragma GCC diagnostic ignored "-Wold-style-cast"
#ifdef __clang__
#pragma clang diagnostic ignored "-Wgnu-statement-expression"
#endif

#include <pipewire/pipewire.h>
#include <pipewire/filter.h>
#include <pipewire/extensions/metadata.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/audio/claim_checks.h"
#include "platform/audio/pipewire/cycle_pair.h"
#include "platform/audio/pipewire/cycle_timeline.h"
#include "platform/audio/pipewire/pipewire_audio.h"
#include "platform/audio/pipewire/pipewire_graph.h"
#include "platform/audio/reconnector.h"
#include "platform/audio/server_socket.h"
#include "platform/audio/server_driver.h"
#include "platform/runloop/thread_queue.h"

namespace quorbel::platform {

// The loop's lock for one scope.
class LoopLock {
 public:
  explicit LoopLock(pw_thread_loop* loop) : loop_(loop) { pw_thread_loop_lock(loop_); }
  ~LoopLock() { pw_thread_loop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pw_thread_loop* loop_;
};

// A registry object we bound to hear its info or metadata.
struct BoundObject {
  PipeWireAudio::Impl* impl = nullptr;
  std::uint32_t id = 0;
  enum class Kind { node, client, metadata } kind = Kind::node;
  pw_proxy* proxy = nullptr;
  spa_hook objectHook{};
  spa_hook proxyHook{};
};

struct Capture;

// One of a capture's filter nodes: the microphone's ports, or the call's.
struct CaptureNode {
  Capture* capture = nullptr;
  CyclePair::Half half = CyclePair::mic;
  pw_filter* filter = nullptr;
  spa_hook hook{};
  CycleTimeline timeline;  // this node's own cycles, for the repeated one
};

// One running private aggregate, as planned: two filters, the microphone's
// and the call's, their ports and their links. Two nodes, so that each is
// run when its own sources have run; both in one group, so that one driver
// runs them both and their cycles are the same.
struct Capture : CapturePlan {
  PipeWireAudio::Impl* impl = nullptr;

  CaptureNode micNode;
  CaptureNode tapNode;
  pw_core* core = nullptr;  // the connection the filters live on
  std::vector<void*> micPorts;
  void* tapPorts[2] = {nullptr, nullptr};
  std::vector<std::string> micPortNames;
  // Links we made: (source port, our port) → proxy.
  std::map<std::pair<std::uint32_t, std::uint32_t>, pw_proxy*> links;

  // Realtime side, allocated before the filters start; only the context's
  // data thread, which runs both filters, touches it.
  static constexpr std::uint32_t maxFrames = 8192;
  std::vector<float> micStorage;  // a cycle of each microphone port
  std::vector<float> tapStorage;  // a cycle of the call, interleaved
  std::vector<float> zeros;
  // What the ports of the node running now handed out (none where a port
  // had no buffer), until it is copied into the storage above.
  std::vector<const float*> micData;
  const float* tapData[2] = {nullptr, nullptr};
  std::vector<AudioBuffer> buffers;
  double sampleTime = 0;
  CycleTimeline timeline;  // the cycles handed out
  CyclePair pair{false, false};
  std::uint32_t pairFrames = 0;
  double pairRate = 48000;
  std::atomic<bool> active{false};
  std::atomic<int> busy{0};
};

struct PipeWireAudio::Impl final : AudioServerDriver {
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_registry* registry = nullptr;
  spa_hook coreHook{};
  spa_hook registryHook{};
  std::string token;  // marks our own client among the daemon's clients
  int pendingSeq = 0;
  int doneSeq = -1;
  // Connections to a daemon that went away, kept until nothing of ours
  // lives on them any more; and how many of our filters and streams live
  // on each connection (loop lock).
  std::vector<pw_core*> retiredCores;
  std::map<pw_core*, int> coreUsers;

  // Under `mutex`:
  // Added to the daemon's serials, so that the objects of a restarted
  // daemon, which counts from the start again, never take the ids of the
  // objects of the one before.
  std::uint64_t serialBase = 0;
  std::uint64_t maxSerial = 0;
  pw::Graph graph;
  std::map<std::uint32_t, std::unique_ptr<BoundObject>> bound;
  BoundObject* defaultMetadata = nullptr;

  // Lateness of the realtime callback, written there without locks.
  static constexpr std::size_t latenessSlots = 65536;
  std::unique_ptr<std::atomic<std::uint32_t>[]> latenessUs{
      new std::atomic<std::uint32_t>[latenessSlots]()};
  std::atomic<std::uint64_t> latenessCount{0};
  std::atomic<std::uint32_t> latenessMaxUs{0};
  // Silences kept for cycles a node was not run for, written there without
  // locks: a slot is whole before the count that makes it readable.
  struct KeptSlot {
    std::atomic<std::uint64_t> nsec{0};
    std::atomic<std::uint64_t> frames{0};
    std::atomic<std::uint32_t> rate{0};
    std::atomic<std::uint8_t> halves{0};  // 1: the microphone's, 2: the call's
  };
  static constexpr std::size_t keptSlots = 1024;
  std::unique_ptr<KeptSlot[]> kept{new KeptSlot[keptSlots]()};
  std::atomic<std::uint64_t> keptCount{0};
  void noteKept(std::uint64_t nsec, std::uint64_t frames, double rate, bool mic, bool call);

  // Registry and object events (loop thread).
  void onGlobal(std::uint32_t id, const char* type, const spa_dict* props);
  void onGlobalRemove(std::uint32_t id);
  void bind(std::uint32_t id, const char* type, std::uint32_t version, BoundObject::Kind kind);
  void unbind(std::uint32_t id);
  void onNodeInfo(std::uint32_t id, const pw_node_info* info);
  void onClientInfo(std::uint32_t id, const pw_client_info* info);
  void onDefault(const char* key, const char* value);
  void onDisconnected();
  std::uint64_t serialOfLocked(const pw::Props& props, std::uint32_t id);

  // ---- the driver ----
  const char* serverName() const override { return "PipeWire"; }
  void lockLoop() override { pw_thread_loop_lock(loop); }
  void unlockLoop() override { pw_thread_loop_unlock(loop); }
  // A connection our filters or streams still live on is retired until
  // the last of them goes. The daemon gives no time-out of its own.
  bool openLocked(double timeout) override;
  void closeLocked() override;
  std::uint64_t liveConnection() const override;
  std::unique_ptr<SilentStream> makeSilence(const OutputEngine::Format& format,
                                            std::function<void()> stopped) override;
  bool sync(double timeout) override;
  // Two round trips: the globals, then the infos of what we bound.
  bool catchUp(double timeout) override { return sync(timeout) && sync(timeout); }
  std::vector<AudioObjectID> deviceIDsLocked() const override;
  std::optional<ServerDevice> deviceLocked(AudioObjectID id) const override;
  std::optional<ServerDevice> deviceByNameLocked(const std::string& uid) const override;
  std::optional<ServerDevice> clockDeviceLocked(const std::string& uid) const override {
    return deviceByNameLocked(uid);
  }
  double fallbackRateLocked() const override { return graph.clockRate; }
  AudioObjectID defaultDeviceLocked(bool output) const override;
  std::vector<audio_graph::ProcessFacts> processesLocked() const override;
  OSStatus setDefaultDevice(bool output, const std::string& uid) override;
  OSStatus planCaptureLocked(const AggregateDeviceDescription&, CapturePlan&) const override {
    return status::ok;
  }
  OSStatus startCaptureLocked(const CapturePlan& plan, std::shared_ptr<void>& capture) override;
  bool insideCapture() const override;
  void silenceCapture(const std::shared_ptr<void>& capture, bool inside) override;
  void stopCaptureLocked(const std::shared_ptr<void>& capture) override {
    stopCapture(*static_cast<Capture*>(capture.get()));
  }

  void useCore(pw_core* on);
  void releaseCore(pw_core* on);

  // Captures (loop lock held).
  void reconcile();
  void reconcile(Capture& capture);
  OSStatus startCapture(const std::shared_ptr<Capture>& capture);
  void stopCapture(Capture& capture);

  void noteLateness(std::uint64_t cycleNanos);
};

}  // namespace quorbel::platform
