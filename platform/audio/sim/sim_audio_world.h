#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/audio/audio_hal.h"
#include "platform/audio/host_clock.h"
#include "platform/audio/lid_state.h"
#include "platform/audio/mic_authorization.h"
#include "platform/audio/property_value.h"
#include "platform/audio/sim/signal.h"
#include "platform/audio/sim/sim_output_keep_alive.h"
#include "platform/runloop/clock.h"
#include "platform/runloop/scheduler.h"

namespace quorbel::platform {

struct SimDeviceSpec {
  std::string uid;
  std::string name;
  std::uint32_t transport = transport::builtIn;
  // Channels of each input and output stream buffer; empty: no such side.
  std::vector<std::uint32_t> inputChannels;
  std::vector<std::uint32_t> outputChannels;
  // What the device says its rate is, and the rate frames really arrive at
  // (0: the nominal rate).
  double nominalRate = 48000.0;
  double actualRate = 0.0;
  std::vector<AudioValueRange> availableRates;  // empty: only the nominal rate
  std::optional<std::uint32_t> dataSource;      // input data source, when it has one
  bool alive = true;
  // Something outside this application records from it.
  bool runningSomewhere = false;
  std::uint32_t bufferFrames = 512;
  // What its microphone hears.
  Signal input;
};

struct SimProcessSpec {
  std::int32_t pid = 0;
  std::optional<std::string> bundleID;  // absent: the server answers a null string
  bool runningInput = false;
  bool runningOutput = false;
  std::vector<std::string> inputDevices;  // device UIDs
  // What it plays; heard by taps only while it runs output.
  Signal output;
};

// A scripted audio server: processes and devices with signal generators,
// system defaults, taps, private aggregate devices and IO procs, with fault
// injection and a pump that delivers IO cycles at each device's actual rate.
//
// Time comes from the given clock: a ManualClock for virtual time (call
// `pump` or `pumpOn` a ManualLoop) or the system clock with the real-time
// pump thread. Host time is the clock's uptime in nanoseconds.
class SimAudioWorld final : public AudioHal, public HostClock {
 public:
  enum class Call { tapCreate, aggregateCreate, ioProcCreate, deviceStart };

  struct TapRecord {
    AudioObjectID id = 0;
    TapDescription description;
    bool destroyed = false;
  };
  struct AggregateRecord {
    AudioObjectID id = 0;
    AggregateDeviceDescription description;
    bool destroyed = false;
  };

  explicit SimAudioWorld(const Clock& clock);
  ~SimAudioWorld() override;

  SimAudioWorld(const SimAudioWorld&) = delete;
  SimAudioWorld& operator=(const SimAudioWorld&) = delete;

  // Loads devices, processes, defaults, the lid, the microphone permission and
  // the output format from a world file (see data/audio/*.json). Signals name
  // their WAV files relative to the file's folder. Throws std::runtime_error.
  void load(const nlohmann::json& world, const std::filesystem::path& base = {});
  void loadFile(const std::filesystem::path& file);

  // ---- scripting ----
  AudioObjectID addDevice(SimDeviceSpec spec);
  void removeDevice(const std::string& uid);
  // Changes a device in place (rate, signal, channels, alive, ...).
  void updateDevice(const std::string& uid, const std::function<void(SimDeviceSpec&)>& change);
  AudioObjectID addProcess(SimProcessSpec spec);
  void removeProcess(std::int32_t pid);
  void updateProcess(std::int32_t pid, const std::function<void(SimProcessSpec&)>& change);
  void setDefaultOutput(const std::string& uid);
  void setDefaultInput(const std::string& uid);
  AudioObjectID deviceID(const std::string& uid) const;  // 0 when unknown
  AudioObjectID processID(std::int32_t pid) const;        // 0 when unknown

  // ---- faults ----
  void failNext(Call call, OSStatus result = status::unspecified);
  // Reads of the property fail with `result` (any scope when `scope` is
  // absent). notRunning on the system object's process list is a server
  // that is away.
  void failProperty(AudioObjectID object, std::uint32_t selector,
                    std::optional<std::uint32_t> scope = std::nullopt,
                    OSStatus result = status::unspecified);
  void clearPropertyFailures();
  // A stalled device (or an aggregate whose clock device stalls) delivers no
  // cycles; time goes on.
  void stallDevice(const std::string& uid, bool stalled);
  // The server restarts (an update, say) and is back at once: every process
  // is listed again under a new id, and the taps and private aggregate
  // devices made before went with the old server (reads of them fail with
  // badObject and their procs deliver no more; destroying them still
  // answers, as a client tidying up after the restart would be answered).
  void restartServer();

  // ---- the pump ----
  // Delivers, in order of their time, every cycle that has ended by the
  // clock's now. Returns the number of cycles delivered.
  std::size_t pump();
  // Pumps from a scheduler every `interval` seconds (a ManualLoop keeps IO
  // cycles and timers interleaved in virtual time).
  TimerHandle pumpOn(Scheduler& scheduler, double interval = 0.005);
  // A thread that pumps against the real clock; the world's clock must be
  // the system clock. It sleeps while no IO proc is started.
  void startRealtimePump();
  void stopRealtimePump();
  // The pump thread sleeps until a device starts.
  bool realtimePumpIdle() const;

  // ---- inspection ----
  std::vector<TapRecord> taps() const;
  std::vector<AggregateRecord> aggregates() const;
  std::size_t liveTaps() const;
  std::size_t liveAggregates() const;
  std::size_t liveIOProcs() const;
  std::size_t runningIOProcs() const;
  std::uint64_t cyclesDelivered() const { return cycles_.load(); }
  // Calls of deviceStop that are inside, waiting for a running block.
  int stopsInProgress() const { return stopsWaiting_.load(); }

  // ---- the rest of the audio platform ----
  LidState& lidState() { return lid_; }
  MicAuthorization& micAuthorization() { return auth_; }
  SimOutputKeepAlive& outputKeepAlive() { return keepAlive_; }
  // Absent: no lid sensor.
  void setLidClosed(std::optional<bool> closed);
  void setMicAuthorization(MicAuthorization::Status status, bool grantOnRequest = true);

  // ---- AudioHal ----
  bool hasProperty(AudioObjectID object, const PropertyAddress& address) const override;
  OSStatus getPropertyDataSize(AudioObjectID object, const PropertyAddress& address,
                               std::uint32_t& size) const override;
  OSStatus getPropertyData(AudioObjectID object, const PropertyAddress& address,
                           std::uint32_t& size, void* data) const override;
  OSStatus getPropertyString(AudioObjectID object, const PropertyAddress& address,
                             std::optional<std::string>& value) const override;
  OSStatus setPropertyData(AudioObjectID object, const PropertyAddress& address,
                           std::uint32_t size, const void* data) override;
  OSStatus createProcessTap(const TapDescription& description, AudioObjectID& tap) override;
  OSStatus destroyProcessTap(AudioObjectID tap) override;
  OSStatus createAggregateDevice(const AggregateDeviceDescription& description,
                                 AudioObjectID& device) override;
  OSStatus destroyAggregateDevice(AudioObjectID device) override;
  OSStatus createIOProcID(AudioObjectID device, AudioDeviceIOBlock block,
                          AudioDeviceIOProcID& proc) override;
  OSStatus destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID proc) override;
  OSStatus deviceStart(AudioObjectID device, AudioDeviceIOProcID proc) override;
  OSStatus deviceStop(AudioObjectID device, AudioDeviceIOProcID proc) override;

  // ---- HostClock ----
  std::uint64_t hostTime() const override;
  Timebase timebase() const override { return {1, 1}; }

 private:
  OSStatus startIOProc(AudioObjectID device, AudioDeviceIOProcID proc);
  void wakeRealtimePump();

  struct Device {
    AudioObjectID id = 0;
    SimDeviceSpec spec;
    bool stalled = false;
  };
  struct Process {
    AudioObjectID id = 0;
    SimProcessSpec spec;
  };
  struct Tap {
    TapDescription description;
    bool destroyed = false;
    bool gone = false;  // with the server that made it
  };
  struct Aggregate {
    AggregateDeviceDescription description;
    bool destroyed = false;
    bool gone = false;  // with the server that made it
  };
  struct Proc {
    AudioDeviceIOProcID id = 0;
    AudioObjectID device = 0;
    std::shared_ptr<AudioDeviceIOBlock> block;
    bool running = false;
    bool destroyed = false;
    std::int64_t startNanos = 0;  // host time of the first frame
    double rate = 0;              // the rate cycles are counted at
    std::uint32_t frames = 0;     // frames per cycle
    std::uint64_t cycle = 0;      // next cycle to deliver
    // Buffers of the cycle being delivered; only the pump touches them.
    std::vector<float> storage;
    std::vector<AudioBuffer> buffers;
  };
  using PropertyValue = platform::PropertyValue;
  struct Clocking {
    double rate = 0;
    std::uint32_t frames = 0;
    bool delivering = false;
  };

  OSStatus readLocked(AudioObjectID object, const PropertyAddress& address,
                      PropertyValue& value) const;
  OSStatus readSystem(const PropertyAddress& address, PropertyValue& value) const;
  OSStatus readDevice(const Device& device, const PropertyAddress& address,
                      PropertyValue& value) const;
  OSStatus readAggregate(AudioObjectID id, const Aggregate& aggregate,
                         const PropertyAddress& address, PropertyValue& value) const;
  OSStatus readProcess(const Process& process, const PropertyAddress& address,
                       PropertyValue& value) const;
  // The status a failing property's reads answer; ok when it does not fail.
  OSStatus failsLocked(AudioObjectID object, const PropertyAddress& address) const;
  std::optional<OSStatus> takeFailure(Call call);

  const Device* deviceByUIDLocked(const std::string& uid) const;
  Device* deviceByUIDLocked(const std::string& uid);
  bool runningSomewhereLocked(const Device& device) const;
  bool objectIsDeviceLocked(AudioObjectID id) const;
  // The input buffers of a device or aggregate: channels per buffer, and
  // what fills each.
  struct InputSource {
    std::uint32_t channels = 0;
    const Signal* signal = nullptr;                 // a microphone
    const TapDescription* tap = nullptr;            // a tap's mix
  };
  std::vector<InputSource> inputSourcesLocked(AudioObjectID device) const;
  Clocking clockingLocked(AudioObjectID device) const;
  float tapValueLocked(const TapDescription& tap, double seconds) const;
  void renderLocked(Proc& proc, std::int64_t cycleStart);
  std::int64_t cycleStartNanos(const Proc& proc, std::uint64_t cycle) const;
  std::int64_t cycleEndNanos(const Proc& proc, std::uint64_t cycle) const;
  std::int64_t nowNanos() const;
  AudioObjectID newID() { return nextID_++; }

  const Clock& clock_;
  mutable std::mutex mutex_;
  std::condition_variable callbackDone_;
  std::mutex pumpMutex_;  // one delivering thread at a time

  AudioObjectID nextID_ = 32;
  std::map<AudioObjectID, Device> devices_;
  std::vector<AudioObjectID> deviceOrder_;
  std::map<AudioObjectID, Process> processes_;
  std::vector<AudioObjectID> processOrder_;
  std::map<AudioObjectID, Tap> taps_;
  std::map<AudioObjectID, Aggregate> aggregates_;
  std::map<AudioDeviceIOProcID, std::shared_ptr<Proc>> procs_;
  AudioDeviceIOProcID nextProc_ = 1;
  std::string defaultOutput_;
  std::string defaultInput_;
  std::map<Call, OSStatus> pendingFailures_;
  std::map<std::tuple<AudioObjectID, std::uint32_t, std::uint32_t>, OSStatus> failingProperties_;
  // The proc whose block runs now, and on which thread.
  AudioDeviceIOProcID inCallback_ = 0;
  std::thread::id callbackThread_;
  std::atomic<std::uint64_t> cycles_{0};
  std::atomic<int> stopsWaiting_{0};

  class Lid final : public LidState {
   public:
    std::optional<bool> clamshellClosed() const override;
    mutable std::mutex mutex;
    std::optional<bool> closed = false;
  } lid_;
  class Auth final : public MicAuthorization {
   public:
    Status status() const override;
    void request(std::function<void(bool granted)> done) override;
    mutable std::mutex mutex;
    Status current = Status::authorized;
    bool grantOnRequest = true;
  } auth_;
  SimOutputKeepAlive keepAlive_;

  std::thread realtime_;
  mutable std::mutex realtimeMutex_;
  std::condition_variable realtimeWake_;
  bool realtimeStop_ = false;
  bool realtimeStarted_ = false;  // a device started since the pump last looked
  bool realtimeIdle_ = false;
};

}  // namespace quorbel::platform
