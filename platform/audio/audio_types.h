#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorbel::platform {

// The audio server names every object, property, scope, transport and status
// by a four-character code packed big-endian into 32 bits.
constexpr std::uint32_t fourCC(const char (&code)[5]) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(code[0])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(code[1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(code[2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(code[3]));
}

// The code as its four characters, for logs and JSON worlds.
std::string fourCCText(std::uint32_t code);
// The code of a four-character text; absent for any other length.
std::optional<std::uint32_t> fourCCFromText(const std::string& text);

using AudioObjectID = std::uint32_t;
using OSStatus = std::int32_t;
using AudioDeviceIOProcID = std::uint64_t;

inline constexpr AudioObjectID kAudioObjectUnknown = 0;
inline constexpr AudioObjectID kAudioSystemObject = 1;

// Results of the server's calls.
namespace status {
inline constexpr OSStatus ok = 0;
inline constexpr OSStatus unknownProperty = static_cast<OSStatus>(fourCC("who?"));
inline constexpr OSStatus badObject = static_cast<OSStatus>(fourCC("!obj"));
inline constexpr OSStatus badPropertySize = static_cast<OSStatus>(fourCC("!siz"));
inline constexpr OSStatus illegalOperation = static_cast<OSStatus>(fourCC("nope"));
inline constexpr OSStatus unspecified = static_cast<OSStatus>(fourCC("what"));
inline constexpr OSStatus badDevice = static_cast<OSStatus>(fourCC("!dev"));
inline constexpr OSStatus notRunning = static_cast<OSStatus>(fourCC("stop"));
inline constexpr OSStatus unsupported = static_cast<OSStatus>(fourCC("unop"));
}  // namespace status

namespace scope {
inline constexpr std::uint32_t global = fourCC("glob");
inline constexpr std::uint32_t input = fourCC("inpt");
inline constexpr std::uint32_t output = fourCC("outp");
}  // namespace scope

inline constexpr std::uint32_t kElementMain = 0;

// The property selectors the application reads or writes.
namespace selector {
// system object
inline constexpr std::uint32_t devices = fourCC("dev#");
inline constexpr std::uint32_t processes = fourCC("prs#");
inline constexpr std::uint32_t defaultOutputDevice = fourCC("dOut");
inline constexpr std::uint32_t defaultInputDevice = fourCC("dIn ");
// every object
inline constexpr std::uint32_t name = fourCC("lnam");
// devices
inline constexpr std::uint32_t deviceUID = fourCC("uid ");
inline constexpr std::uint32_t transportType = fourCC("tran");
inline constexpr std::uint32_t streamConfiguration = fourCC("slay");
inline constexpr std::uint32_t availableNominalRates = fourCC("nsr#");
inline constexpr std::uint32_t nominalSampleRate = fourCC("nsrt");
inline constexpr std::uint32_t streamFormat = fourCC("sfmt");
inline constexpr std::uint32_t dataSource = fourCC("ssrc");
inline constexpr std::uint32_t isRunningSomewhere = fourCC("gone");
inline constexpr std::uint32_t isAlive = fourCC("livn");
// processes
inline constexpr std::uint32_t processPID = fourCC("ppid");
inline constexpr std::uint32_t processBundleID = fourCC("pbid");
inline constexpr std::uint32_t processIsRunning = fourCC("pir?");
inline constexpr std::uint32_t processIsRunningInput = fourCC("piri");
inline constexpr std::uint32_t processIsRunningOutput = fourCC("piro");
inline constexpr std::uint32_t processDevices = fourCC("pdv#");
// taps
inline constexpr std::uint32_t tapUID = fourCC("tuid");
}  // namespace selector

namespace transport {
inline constexpr std::uint32_t builtIn = fourCC("bltn");
inline constexpr std::uint32_t usb = fourCC("usb ");
inline constexpr std::uint32_t bluetooth = fourCC("blue");
inline constexpr std::uint32_t virtualDevice = fourCC("virt");
inline constexpr std::uint32_t aggregate = fourCC("grup");
inline constexpr std::uint32_t continuityWired = fourCC("ccwd");
inline constexpr std::uint32_t continuityWireless = fourCC("ccwl");
}  // namespace transport

namespace dataSource {
inline constexpr std::uint32_t internalMicrophone = fourCC("imic");
inline constexpr std::uint32_t internalSpeaker = fourCC("ispk");
}  // namespace dataSource

struct PropertyAddress {
  std::uint32_t selector = 0;
  std::uint32_t scope = scope::global;
  std::uint32_t element = kElementMain;
};

// One range of nominal rates a device offers ('nsr#').
struct AudioValueRange {
  double minimum = 0;
  double maximum = 0;
};

// A stream's format ('sfmt'): 40 bytes, sample rate first.
struct AudioStreamBasicDescription {
  double sampleRate = 0;
  std::uint32_t formatID = 0;
  std::uint32_t formatFlags = 0;
  std::uint32_t bytesPerPacket = 0;
  std::uint32_t framesPerPacket = 0;
  std::uint32_t bytesPerFrame = 0;
  std::uint32_t channelsPerFrame = 0;
  std::uint32_t bitsPerChannel = 0;
  std::uint32_t reserved = 0;
};
static_assert(sizeof(AudioStreamBasicDescription) == 40);

// One buffer of an IO cycle or of a stream configuration: interleaved
// 32-bit float samples of `numberChannels` channels.
struct AudioBuffer {
  std::uint32_t numberChannels = 0;
  std::uint32_t dataByteSize = 0;
  void* data = nullptr;
};

// The buffers of one IO cycle, in the device's input order.
struct AudioBufferList {
  std::uint32_t numberBuffers = 0;
  AudioBuffer* buffers = nullptr;
};

// A stream configuration ('slay') travels as bytes: a 32-bit buffer count,
// four bytes of padding, then one AudioBuffer record per buffer (data null).
std::vector<std::byte> encodeStreamConfiguration(const std::vector<AudioBuffer>& buffers);
// Absent when the bytes are shorter than the count they announce.
std::optional<std::vector<AudioBuffer>> decodeStreamConfiguration(const std::byte* data,
                                                                  std::size_t size);

inline constexpr std::uint32_t kTimeStampSampleTimeValid = 1;
inline constexpr std::uint32_t kTimeStampHostTimeValid = 2;

struct AudioTimeStamp {
  double sampleTime = 0;
  std::uint64_t hostTime = 0;
  std::uint32_t flags = 0;
};

}  // namespace quorbel::platform
