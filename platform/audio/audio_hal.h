#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/audio_types.h"

namespace quorbel::platform {

// What a process tap hears.
struct TapDescription {
  // false: a mixdown of exactly `processes`; true: every process's output
  // except `processes` (an empty list excludes nobody: all output).
  bool exclusive = false;
  std::vector<AudioObjectID> processes;
  bool stereo = true;
  bool isPrivate = false;
  // Unmuted: the tapped audio still plays to the user.
  bool muted = false;
  std::string name;
  // The tap's identity, named by the aggregate device that carries it.
  std::string uuid;

  // A stereo tap of all output that excludes the given processes.
  static TapDescription stereoGlobalExcluding(std::vector<AudioObjectID> processes);
  // A stereo mixdown of the given processes only.
  static TapDescription stereoMixdownOf(std::vector<AudioObjectID> processes);
};

struct AggregateSubDevice {
  std::string uid;
  bool driftCompensation = false;
};

struct AggregateTap {
  std::string uid;
  bool driftCompensation = false;
};

// The description a private aggregate device is created from.
struct AggregateDeviceDescription {
  std::string uid;
  std::string name;
  bool isPrivate = true;
  bool isStacked = false;
  // UID of the sub-device whose clock the aggregate follows.
  std::string mainSubDevice;
  std::vector<AggregateSubDevice> subDevices;
  std::vector<AggregateTap> taps;
  bool tapAutoStart = true;
};

// Called on the server's IO thread once per cycle: the cycle's input buffers
// (sub-devices' inputs in sub-device order, then the taps) and the time the
// first input frame was captured. The block must not block or allocate.
using AudioDeviceIOBlock =
    std::function<void(const AudioTimeStamp& now, const AudioBufferList& input,
                       const AudioTimeStamp& inputTime)>;

// The audio server: objects with properties read and written by selector and
// scope, process taps, private aggregate devices and IO callbacks.
// Every call may come from any thread. While no server answers behind it
// (none yet, or one that went away and is not back with all its objects),
// reading the system object's process list fails with notRunning: the list
// is unknown then, not empty.
class AudioHal {
 public:
  virtual ~AudioHal() = default;

  virtual bool hasProperty(AudioObjectID object, const PropertyAddress& address) const = 0;
  virtual OSStatus getPropertyDataSize(AudioObjectID object, const PropertyAddress& address,
                                       std::uint32_t& size) const = 0;
  // Reads at most `size` bytes; `size` becomes the number of bytes read. A
  // buffer too small for a scalar property fails with badPropertySize; an
  // array property gives the whole elements that fit.
  virtual OSStatus getPropertyData(AudioObjectID object, const PropertyAddress& address,
                                   std::uint32_t& size, void* data) const = 0;
  // A string-valued property (names, UIDs, bundle identifiers). A successful
  // read may still give no string, as the server may answer with a null one.
  virtual OSStatus getPropertyString(AudioObjectID object, const PropertyAddress& address,
                                     std::optional<std::string>& value) const = 0;
  virtual OSStatus setPropertyData(AudioObjectID object, const PropertyAddress& address,
                                   std::uint32_t size, const void* data) = 0;

  virtual OSStatus createProcessTap(const TapDescription& description, AudioObjectID& tap) = 0;
  virtual OSStatus destroyProcessTap(AudioObjectID tap) = 0;

  virtual OSStatus createAggregateDevice(const AggregateDeviceDescription& description,
                                         AudioObjectID& device) = 0;
  virtual OSStatus destroyAggregateDevice(AudioObjectID device) = 0;

  virtual OSStatus createIOProcID(AudioObjectID device, AudioDeviceIOBlock block,
                                  AudioDeviceIOProcID& proc) = 0;
  virtual OSStatus destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID proc) = 0;

  virtual OSStatus deviceStart(AudioObjectID device, AudioDeviceIOProcID proc) = 0;
  // Once this returns, the proc's block is not running and will not run
  // again until the next start (unless called from the block itself).
  virtual OSStatus deviceStop(AudioObjectID device, AudioDeviceIOProcID proc) = 0;

  // From now on `changed` is told, on any thread and with none of the
  // backend's locks held, whenever the process list or a process's running
  // input or output may have changed (also when the server goes or comes
  // back); it may be told more often than that. A later call replaces it; an empty
  // one stops it. False where the backend cannot tell: whoever needs to
  // know then looks again on its own.
  virtual bool observeProcesses(std::function<void()> changed) {
    (void)changed;
    return false;
  }
};

}  // namespace quorbel::platform
