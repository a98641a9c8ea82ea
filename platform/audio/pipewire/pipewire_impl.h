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
#include "platform/audio/pipewire/cycle_timeline.h"
#include "platform/audio/pipewire/pipewire_audio.h"
#include "platform/audio/pipewire/pipewire_graph.h"
#include "platform/audio/reconnector.h"
#include "platform/audio/server_socket.h"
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

// One running private aggregate: a filter, its ports and its links.
struct Capture {
  PipeWireAudio::Impl* impl = nullptr;
  AudioObjectID aggregate = 0;
  std::shared_ptr<AudioDeviceIOBlock> block;

  // The plan: source node names feeding one mono buffer each, then the tap.
  std::vector<std::string> micSources;
  bool hasTap = false;
  bool tapExclusive = false;
  std::set<std::string> tapProcesses;

  pw_filter* filter = nullptr;
  pw_core* core = nullptr;  // the connection the filter lives on
  spa_hook filterHook{};
  std::vector<void*> micPorts;
  void* tapPorts[2] = {nullptr, nullptr};
  std::vector<std::string> micPortNames;
  // Links we made: (source port, our port) → proxy.
  std::map<std::pair<std::uint32_t, std::uint32_t>, pw_proxy*> links;

  // Realtime side, allocated before the filter starts.
  static constexpr std::uint32_t maxFrames = 8192;
  std::vector<float> tapStorage;
  std::vector<float> zeros;
  std::vector<AudioBuffer> buffers;
  double sampleTime = 0;
  CycleTimeline timeline;
  std::atomic<bool> active{false};
  std::atomic<int> busy{0};
};

struct PipeWireAudio::Impl {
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
  std::unique_ptr<ThreadQueue> reconnectQueue;
  std::unique_ptr<Reconnector> reconnector;
  std::unique_ptr<SocketWatch> socketWatch;  // wakes the reconnector

  mutable std::mutex mutex;  // everything below
  bool connected = false;
  // Connected, and the daemon's first answers (all it had when we came)
  // are in: until then its lists are not known, rather than empty.
  bool caughtUp = false;
  // Counts connections made; a stream knows which one it was made on.
  std::uint64_t generation = 0;
  // Added to the daemon's serials, so that the objects of a restarted
  // daemon, which counts from the start again, never take the ids of the
  // objects of the one before.
  std::uint64_t serialBase = 0;
  std::uint64_t maxSerial = 0;
  pw::Graph graph;
  std::map<std::uint32_t, std::unique_ptr<BoundObject>> bound;
  BoundObject* defaultMetadata = nullptr;
  // Process keys and the ids handed out for them; an id is never reused.
  mutable std::map<std::string, AudioObjectID> processIDs;
  mutable AudioObjectID nextProcessID = 0x40000000;
  AudioObjectID nextObjectID = 0x60000000;
  AudioDeviceIOProcID nextProc = 1;
  std::map<AudioObjectID, TapDescription> taps;
  std::map<AudioObjectID, AggregateDeviceDescription> aggregates;
  // The connection each tap and aggregate was made on: they live in the
  // daemon of that connection and go with it, as its processes and devices
  // do. Destroying one still answers.
  std::map<AudioObjectID, std::uint64_t> madeOn;
  struct Proc {
    AudioObjectID device = 0;
    std::shared_ptr<AudioDeviceIOBlock> block;
    std::shared_ptr<Capture> capture;  // while started
  };
  std::map<AudioDeviceIOProcID, Proc> procs;

  // Lateness of the realtime callback, written there without locks.
  static constexpr std::size_t latenessSlots = 65536;
  std::unique_ptr<std::atomic<std::uint32_t>[]> latenessUs{
      new std::atomic<std::uint32_t>[latenessSlots]()};
  std::atomic<std::uint64_t> latenessCount{0};
  std::atomic<std::uint32_t> latenessMaxUs{0};

  // What PulseAudio connections said of their process (by client serial).
  mutable ClaimChecks claimChecks;
  std::function<void(const std::string&)> log;

  std::unique_ptr<OutputKeepAlive> keepAlive;
  std::unique_ptr<MicAuthorization> auth;
  AcpiLidState lid;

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

  // The connection (loop lock held): made, or let go of with everything
  // bound on it; a connection our filters or streams still live on is
  // retired until the last of them goes.
  bool openLocked();
  void closeLocked();
  void useCore(pw_core* on);
  void releaseCore(pw_core* on);
  // Waits until the daemon answered every request made so far (loop lock
  // not held).
  bool sync(double timeout);
  // After the round trips that followed connecting: the graph of that
  // connection (its generation) is complete, if it is still the one.
  void markCaughtUp(std::uint64_t of);
  std::uint64_t currentGeneration() const;
  // A new connection after the daemon went away; true once its objects are
  // known (from the reconnect queue).
  bool reconnect();

  // A tap or aggregate of a daemon that is no longer there.
  bool goneWithDaemonLocked(AudioObjectID object) const;

  // Process ids for the current process list (assigned on first sight).
  AudioObjectID processIDLocked(const std::string& key) const;
  void pruneProcessIDsLocked(const std::vector<pw::ProcessFacts>& live) const;
  std::vector<std::pair<AudioObjectID, pw::ProcessFacts>> processListLocked() const;

  // Captures (loop lock held).
  std::vector<std::shared_ptr<Capture>> runningCaptures() const;
  void reconcile();
  void reconcile(Capture& capture);
  OSStatus startCapture(const std::shared_ptr<Capture>& capture);
  void stopCapture(Capture& capture);

  void noteLateness(std::uint64_t cycleNanos);
};

// Keeps the output awake with a silent playback stream.
std::unique_ptr<OutputKeepAlive> makePipeWireOutputKeepAlive(PipeWireAudio::Impl& impl);

}  // namespace quorbel::platform
