#pragma once

// Inside a server backend: what the shared audio HAL keeps of taps,
// aggregates and IO procs, and what it asks of the one server's driver.
// Lock order: the driver's loop lock, then `mutex`; never the other way
// round. The server's events run on the loop's thread with its lock held.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/audio/audio_hal.h"
#include "platform/audio/claim_checks.h"
#include "platform/audio/lid_state.h"
#include "platform/audio/mic_authorization.h"
#include "platform/audio/output_keep_alive.h"
#include "platform/audio/reconnector.h"
#include "platform/audio/server_graph.h"
#include "platform/audio/server_socket.h"
#include "platform/runloop/thread_queue.h"

namespace quorbel::platform {

// A sink or a real source of the server, as the seam shows it.
struct ServerDevice {
  AudioObjectID id = 0;
  bool sink = false;  // else a source
  std::optional<std::string> uid;
  std::string name;
  std::optional<std::uint32_t> transport;
  std::uint32_t channels = 2;
  double rate = 48000;
  bool running = false;
};

// What a started aggregate records: source names feeding one mono buffer
// each, then the tap's processes (by key) on one stereo buffer.
struct CapturePlan {
  AudioObjectID aggregate = 0;
  std::shared_ptr<AudioDeviceIOBlock> block;
  std::uint64_t generation = 0;  // the connection it was planned on
  double rate = 48000;
  std::vector<std::string> micSources;
  bool hasTap = false;
  bool tapExclusive = false;
  std::set<std::string> tapProcesses;
  // The main output's monitor, for a server whose captures keep the
  // output's pace by reading it.
  std::string outputMonitor;
};

// A playback stream of silence; gone with this object (loop lock held).
class SilentStream {
 public:
  virtual ~SilentStream() = default;
  // To the default output (loop lock held).
  virtual bool connect() = 0;
};

// Who is told that the processes may have changed: one listener, swapped
// or copied under a lock of its own and told outside it.
class ProcessesNotice {
 public:
  void set(std::function<void()> changed);
  void tell() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const std::function<void()>> changed_;
};

class AudioServerDriver {
 public:
  virtual ~AudioServerDriver() = default;

  // ---- kept here, under `mutex` ----
  mutable std::mutex mutex;
  bool connected = false;
  // Connected, and the server's first answers (all it had when we came)
  // are in: until then its lists are not known, rather than empty.
  bool caughtUp = false;
  // Counts connections made; what was made on one knows which.
  std::uint64_t generation = 0;
  // Process keys and the ids handed out for them; an id is never reused.
  mutable std::map<std::string, AudioObjectID> processIDs;
  mutable AudioObjectID nextProcessID = 0x40000000;
  AudioObjectID nextObjectID = 0x60000000;
  AudioDeviceIOProcID nextProc = 1;
  std::map<AudioObjectID, TapDescription> taps;
  std::map<AudioObjectID, AggregateDeviceDescription> aggregates;
  // The connection each tap and aggregate was made on: they live in the
  // server of that connection and go with it, as its processes and devices
  // do. Destroying one still answers.
  std::map<AudioObjectID, std::uint64_t> madeOn;
  struct Proc {
    AudioObjectID device = 0;
    std::shared_ptr<AudioDeviceIOBlock> block;
    std::shared_ptr<void> capture;  // the driver's, while started
  };
  std::map<AudioDeviceIOProcID, Proc> procs;
  // What PulseAudio connections said of their process.
  mutable ClaimChecks claimChecks;
  std::function<void(const std::string&)> log;

  // Told from the server's thread after each change of its graph, with
  // none of the driver's locks held.
  ProcessesNotice processesChanged;

  // ---- set up once, before the server's thread runs ----
  std::unique_ptr<ThreadQueue> reconnectQueue;
  std::unique_ptr<Reconnector> reconnector;
  std::unique_ptr<SocketWatch> socketWatch;  // wakes the reconnector
  std::unique_ptr<OutputKeepAlive> keepAlive;
  std::unique_ptr<MicAuthorization> auth;
  AcpiLidState lid;

  // A server that restarts (an update, a user's restart) is reached again,
  // and tried the moment its socket is there. The loop thread reads the
  // reconnector when the connection drops, so this runs before that thread
  // does and nothing changes it while it runs.
  void watchServer(const std::string& queueName, const std::string& socket);
  // Keeps the output awake with a silent playback stream.
  std::unique_ptr<OutputKeepAlive> makeKeepAlive();
  // The first connection, `timeout` seconds at most for each wait;
  // `keepAlive` and `auth` are made once it is open.
  bool connectFirst(double timeout);
  // A new connection after the server went away; true once its objects are
  // known (from the reconnect queue).
  bool reconnect();
  // The server went away: logged, and tried again.
  void lost();
  // No more tries, the keep-alive and the captures gone, the connection
  // closed: all that is left is the driver's loop.
  void shutDown();
  // After the round trips that followed connecting: the graph of that
  // connection (its generation) is complete, if it is still the one.
  void markCaughtUp(std::uint64_t of);
  std::uint64_t currentGeneration() const;
  // A tap or aggregate of a server that is no longer there.
  bool goneWithServerLocked(AudioObjectID object) const;
  std::vector<std::shared_ptr<void>> runningCaptures() const;
  // The current processes under their ids (assigned on first sight).
  std::vector<std::pair<AudioObjectID, audio_graph::ProcessFacts>> processListLocked() const;

  // ---- the one server's ----
  virtual const char* serverName() const = 0;
  // The loop's lock; the connection is made and lost under it.
  virtual void lockLoop() = 0;
  virtual void unlockLoop() = 0;
  // The connection (loop lock held): made and waited for, or let go of.
  virtual bool openLocked(double timeout) = 0;
  virtual void closeLocked() = 0;
  // The connection whose streams still play, 0 while none.
  virtual std::uint64_t liveConnection() const = 0;
  // A stream of zeros in `format` on the current connection (loop lock
  // held, connected); `stopped` runs on the loop's thread when the server
  // stops it. Null when the server made none.
  virtual std::unique_ptr<SilentStream> makeSilence(const OutputEngine::Format& format,
                                                    std::function<void()> stopped) = 0;
  // Waits until the server answered every request made so far (loop lock
  // not held).
  virtual bool sync(double timeout) = 0;
  // The round trips after connecting that bring in all the server has.
  virtual bool catchUp(double timeout) = 0;

  // Reads of the server's graph (`mutex` held). Devices are sinks and real
  // sources; a process's input devices are given as our ids.
  virtual std::vector<AudioObjectID> deviceIDsLocked() const = 0;
  virtual std::optional<ServerDevice> deviceLocked(AudioObjectID id) const = 0;
  virtual std::optional<ServerDevice> deviceByNameLocked(const std::string& uid) const = 0;
  // The device an aggregate follows the clock of, named as its main one.
  virtual std::optional<ServerDevice> clockDeviceLocked(const std::string& uid) const = 0;
  // The rate of an aggregate whose clock device is gone.
  virtual double fallbackRateLocked() const = 0;
  virtual AudioObjectID defaultDeviceLocked(bool output) const = 0;
  virtual std::vector<audio_graph::ProcessFacts> processesLocked() const = 0;
  // Makes the device of that name the user's default (loop lock held).
  virtual OSStatus setDefaultDevice(bool output, const std::string& uid) = 0;

  // Captures. The plan's server side, before its sources (`mutex` held).
  virtual OSStatus planCaptureLocked(const AggregateDeviceDescription& description,
                                     CapturePlan& plan) const = 0;
  // Starts one (loop lock held).
  virtual OSStatus startCaptureLocked(const CapturePlan& plan, std::shared_ptr<void>& capture) = 0;
  // Called from a capture's own block, or a thread nothing can be torn
  // down from: its capture then only falls silent.
  virtual bool insideCapture() const = 0;
  // No block runs for it from now on; unless called from inside one, this
  // returns once a running one returned.
  virtual void silenceCapture(const std::shared_ptr<void>& capture, bool inside) = 0;
  // Tears it down (loop lock held). What its streams still hold may first
  // go to its block, on this thread, before this returns.
  virtual void stopCaptureLocked(const std::shared_ptr<void>& capture) = 0;
};

// The driver's loop lock for one scope.
class ServerLoopLock {
 public:
  explicit ServerLoopLock(AudioServerDriver& driver) : driver_(driver) { driver_.lockLoop(); }
  ~ServerLoopLock() { driver_.unlockLoop(); }
  ServerLoopLock(const ServerLoopLock&) = delete;
  ServerLoopLock& operator=(const ServerLoopLock&) = delete;

 private:
  AudioServerDriver& driver_;
};

}  // namespace quorbel::platform
