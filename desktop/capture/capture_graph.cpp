#include "desktop/capture/capture_graph.h"


#include "desktop/capture/audio_device_queries.h"
#include "platform/ids/uuid_text.h"

namespace quorbel {

namespace p = platform;

namespace {


std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

}  // namespace

CaptureGraph::CaptureGraph(p::AudioHal& hal, const MicChoice& mics, CaptureReports reports,
                           std::function<std::vector<std::string>()> phoneMicHolders)
    : hal_(hal),
      mics_(mics),
      reports_(std::move(reports)),
      phoneMicHolders_(std::move(phoneMicHolders)) {}

CaptureGraph::~CaptureGraph() { cleanup(); }

void CaptureGraph::fail(CaptureError::Case which, const std::string& message,
                        const std::string& op, const CaptureReports::Extra& extra, bool clean) {
  reports_.warn(message, op, extra);
  if (clean) cleanup();
  throw CaptureError(which);
}

p::AudioObjectID CaptureGraph::defaultOutput() const {
  p::AudioObjectID id = 0;
  std::uint32_t size = sizeof id;
  if (hal_.getPropertyData(p::kAudioSystemObject,
                           {p::selector::defaultOutputDevice, p::scope::global, p::kElementMain},
                           size, &id) != p::status::ok ||
      size != sizeof id) {
    return 0;
  }
  return id;
}

// The input buffers a device adds to an aggregate's input list: one per
// input stream that carries channels.
int CaptureGraph::inputBufferCount(p::AudioObjectID device) const {
  const p::PropertyAddress address{p::selector::streamConfiguration, p::scope::input,
                                   p::kElementMain};
  std::uint32_t size = 0;
  if (hal_.getPropertyDataSize(device, address, size) != p::status::ok || size == 0) return 0;
  std::vector<std::byte> bytes(size);
  if (hal_.getPropertyData(device, address, size, bytes.data()) != p::status::ok) return 0;
  const auto buffers = p::decodeStreamConfiguration(bytes.data(), size);
  if (!buffers) return 0;
  int count = 0;
  for (const auto& buffer : *buffers) count += buffer.numberChannels > 0 ? 1 : 0;
  return count;
}

double CaptureGraph::readRate(p::AudioObjectID device, std::uint32_t selector,
                              std::uint32_t scope) const {
  if (selector == p::selector::streamFormat) {
    p::AudioStreamBasicDescription format;
    std::uint32_t size = sizeof format;
    if (hal_.getPropertyData(device, {selector, scope, p::kElementMain}, size, &format) !=
            p::status::ok ||
        size != sizeof format) {
      return 0;
    }
    return format.sampleRate;
  }
  double rate = 0;
  std::uint32_t size = sizeof rate;
  if (hal_.getPropertyData(device, {selector, scope, p::kElementMain}, size, &rate) !=
          p::status::ok ||
      size != sizeof rate) {
    return 0;
  }
  return rate;
}

void CaptureGraph::reportNoMic() {
  const bool phone = mics_.phoneNearby();
  reports_.warn("микрофон не подключился к записи", "capture.no_mic_device",
                {{"телефон_рядом", phone},
                 {"крышка_закрыта", mics_.lidIsClosed()},
                 {"доступные_входы", mics_.inputLabels()}});
  if (noMicReported_) return;
  noMicReported_ = true;
  if (onNoMic) onNoMic(phone);
}

void CaptureGraph::build(const std::optional<AudioProcess>& target, bool includeMic,
                         p::AudioDeviceIOBlock block) {
  // 1. The tap.
  p::TapDescription tap = target ? p::TapDescription::stereoMixdownOf({target->id})
                                 : p::TapDescription::stereoGlobalExcluding({});
  tap.stereo = true;
  tap.isPrivate = false;
  tap.muted = false;
  tap.name = tapName;
  p::AudioObjectID tapID = 0;
  if (hal_.createProcessTap(tap, tapID) != p::status::ok || tapID == 0) {
    fail(CaptureError::Case::tapCreateFailed, "система не дала снять звук приложения",
         "capture.tap_create",
         {{"приложение", target ? target->bundleID : std::string("весь звук")}}, false);
  }
  tapID_ = tapID;

  // 2. The output device: the aggregate's clock.
  const p::AudioObjectID out = defaultOutput();
  const auto outUID = audioStringProperty(hal_, out, p::selector::deviceUID, p::scope::global);
  if (!outUID) {
    fail(CaptureError::Case::noDefaultOutput, "нет устройства вывода звука", "capture.no_output",
         CaptureReports::Extra::object(), true);
  }

  // 3-4. Sub-devices and the microphone's place among the input buffers.
  std::vector<p::AggregateSubDevice> subDevices{{*outUID, false}};
  const int outInputChannels = audioInputChannels(hal_, out);
  std::string micLabel;
  int micIndex = -1;
  if (includeMic) {
    const p::AudioObjectID mic = mics_.choose(true);
    micLabel = mics_.label(mic);
    const auto micUID = audioStringProperty(hal_, mic, p::selector::deviceUID, p::scope::global);
    if (!micUID || mic == 0) {
      reportNoMic();
    } else if (*micUID == *outUID) {
      micIndex = 0;
    } else {
      subDevices.push_back({*micUID, true});
      // The output device's own input buffers come first, however many.
      micIndex = inputBufferCount(out);
    }
  }
  micBufIndex_.store(micIndex, std::memory_order_relaxed);

  // 5-6.
  currentTarget_ = target;
  const std::string rememberedMic = includeMic ? mics_.chosenUID() : std::string();

  // 7. The private aggregate device.
  p::AggregateDeviceDescription description;
  description.uid = uidPrefix + p::newUuidText();
  description.name = deviceName;
  description.isPrivate = true;
  description.isStacked = false;
  description.mainSubDevice = *outUID;
  description.subDevices = subDevices;
  description.taps = {{tap.uuid, true}};
  description.tapAutoStart = true;
  p::AudioObjectID aggID = 0;
  if (hal_.createAggregateDevice(description, aggID) != p::status::ok || aggID == 0) {
    fail(CaptureError::Case::aggregateCreateFailed, "не собралось аудио-устройство записи",
         "capture.aggregate_create", {{"под_устройств", subDevices.size()}}, true);
  }
  aggID_ = aggID;

  // 8. The IO block.
  p::AudioDeviceIOProcID proc = 0;
  const p::OSStatus procStatus = hal_.createIOProcID(aggID_, std::move(block), proc);
  if (procStatus != p::status::ok || proc == 0) {
    fail(CaptureError::Case::ioProcCreateFailed, "не удалось подписаться на аудио-поток",
         "capture.ioproc", {{"статус", procStatus}}, true);
  }
  procID_ = proc;

  // 9. Start.
  if (hal_.deviceStart(aggID_, proc) != p::status::ok) {
    fail(CaptureError::Case::deviceStartFailed, "аудио-устройство не запустилось",
         "capture.device_start", CaptureReports::Extra::object(), true);
  }

  // 10-11.
  boundOutUID_ = *outUID;
  boundMicUID_ = rememberedMic;
  const double streamRate = readRate(aggID_, p::selector::streamFormat, p::scope::input);
  const double nominal = readRate(aggID_, p::selector::nominalSampleRate, p::scope::global);
  const int chosen = static_cast<int>(streamRate > 0 ? streamRate : nominal);
  declared_.store(chosen >= 1 ? chosen : fallbackRate);

  // 12.
  std::vector<std::string> holders = phoneMicHolders_ ? phoneMicHolders_() : std::vector<std::string>{};
  reports_.crumb("захват поднят", "capture",
                 {{"частота_по_потоку", chosen},
                  {"частота_номинальная", static_cast<int>(nominal)},
                  {"частота_файла", fallbackRate},
                  {"с_микрофоном", includeMic},
                  {"под_устройств", subDevices.size()},
                  {"выход", audioStringProperty(hal_, out, p::selector::name, p::scope::global)
                                .value_or("?")},
                  {"входов_у_выхода", outInputChannels},
                  {"микрофон", micLabel},
                  {"дорожка_микрофона", micIndex},
                  {"закреплён_руками", !mics_.pinnedUID().empty()},
                  {"доступные_входы", mics_.inputLabels()},
                  {"телефон_держат", joined(holders)}});
}

void CaptureGraph::stopDevice() {
  if (aggID_ != 0 && procID_) hal_.deviceStop(aggID_, *procID_);
}

void CaptureGraph::cleanup() {
  if (aggID_ != 0 && procID_) hal_.destroyIOProcID(aggID_, *procID_);
  procID_.reset();
  if (aggID_ != 0) {
    hal_.destroyAggregateDevice(aggID_);
    aggID_ = 0;
  }
  if (tapID_ != 0) {
    hal_.destroyProcessTap(tapID_);
    tapID_ = 0;
  }
}

}  // namespace quorbel
