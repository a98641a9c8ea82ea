#include "desktop/diagnostics/device_modes.h"

#include <cmath>
#include <ostream>
#include <sstream>

#include "desktop/capture/audio_device_queries.h"
#include "desktop/diagnostics/capture_frame.h"

namespace quorbel::diagnostics {

namespace p = platform;

namespace {

std::uint32_t readU32(const AudioHal& hal, AudioObjectID object, std::uint32_t selector,
                      std::uint32_t scope = p::scope::global) {
  std::uint32_t value = 0;
  std::uint32_t size = sizeof value;
  if (hal.getPropertyData(object, {selector, scope, p::kElementMain}, size, &value) !=
      p::status::ok) {
    return 0;
  }
  return value;
}

std::optional<double> nominalRate(const AudioHal& hal, AudioObjectID device) {
  double value = 0;
  std::uint32_t size = sizeof value;
  if (hal.getPropertyData(device, {p::selector::nominalSampleRate, p::scope::global, 0}, size,
                          &value) != p::status::ok) {
    return std::nullopt;
  }
  return value;
}

bool setNominalRate(AudioHal& hal, AudioObjectID device, double rate) {
  return hal.setPropertyData(device, {p::selector::nominalSampleRate, p::scope::global, 0},
                             sizeof rate, &rate) == p::status::ok;
}

void setDefault(AudioHal& hal, std::uint32_t selector, AudioObjectID device) {
  hal.setPropertyData(p::kAudioSystemObject, {selector, p::scope::global, 0}, sizeof device,
                      &device);
}

std::string nameOf(const AudioHal& hal, AudioObjectID device) {
  return audioStringProperty(hal, device, p::selector::name, p::scope::global).value_or("?");
}

std::string rateList(const std::vector<int>& rates) {
  std::string text = "[";
  for (std::size_t i = 0; i < rates.size(); ++i) {
    if (i) text += ", ";
    text += std::to_string(rates[i]);
  }
  return text + "]";
}

bool isPhoneLike(const AudioHal& hal, const AudioDevice& d) {
  const auto transport = readU32(hal, d.id, p::selector::transportType);
  if (transport == p::transport::continuityWired || transport == p::transport::continuityWireless) {
    return true;
  }
  const std::string name = nameOf(hal, d.id);
  return name.find("iPhone") != std::string::npos || name.find("iPad") != std::string::npos;
}

bool isOwnDevice(const AudioDevice& d) { return d.name.rfind("quorbel", 0) == 0; }

// Puts a default device back when the test ends, whichever way.
class DefaultRestore {
 public:
  DefaultRestore(AudioHal& hal, std::uint32_t selector, AudioObjectID id)
      : hal_(hal), selector_(selector), id_(id) {}
  ~DefaultRestore() { setDefault(hal_, selector_, id_); }
  DefaultRestore(const DefaultRestore&) = delete;
  DefaultRestore& operator=(const DefaultRestore&) = delete;

 private:
  AudioHal& hal_;
  std::uint32_t selector_;
  AudioObjectID id_;
};

// Puts nominal rates back, cut to whole hertz.
class RateRestore {
 public:
  explicit RateRestore(AudioHal& hal) : hal_(hal) {}
  void add(AudioObjectID device, double rate) { saved_.emplace_back(device, rate); }
  ~RateRestore() {
    for (const auto& [device, rate] : saved_) setNominalRate(hal_, device, std::trunc(rate));
  }
  RateRestore(const RateRestore&) = delete;
  RateRestore& operator=(const RateRestore&) = delete;

 private:
  AudioHal& hal_;
  std::vector<std::pair<AudioObjectID, double>> saved_;
};

bool within(double seconds, double expected, double fraction) {
  return std::abs(seconds - expected) / expected <= fraction;
}

}  // namespace

int runDevicesTest(const DiagnosticContext& ctx) {
  const AudioHal& hal = *ctx.capture.hal;
  auto& out = *ctx.out;
  const auto outID = readU32(hal, p::kAudioSystemObject, p::selector::defaultOutputDevice);
  const auto inID = readU32(hal, p::kAudioSystemObject, p::selector::defaultInputDevice);
  const auto outUID = audioStringProperty(hal, outID, p::selector::deviceUID, p::scope::global);
  const auto inUID = audioStringProperty(hal, inID, p::selector::deviceUID, p::scope::global);
  const int outInputs = audioInputChannels(hal, outID);

  out << "devices: выход      = " << nameOf(hal, outID) << "  [входных каналов: " << outInputs
      << "]\n";
  out << "devices: микрофон   = " << nameOf(hal, inID) << "  [каналов: "
      << audioInputChannels(hal, inID) << "]\n";
  const bool sameDevice = outUID && inUID && *outUID == *inUID;
  out << "devices: одно устройство (гарнитура)? " << (sameDevice ? "ДА" : "нет") << '\n';
  out << "devices: входы (● = через него сейчас идёт звук):\n";
  const auto inputs = audioInputDevices(hal);
  for (const auto& d : inputs) {
    const bool running = readU32(hal, d.id, p::selector::isRunningSomewhere, p::scope::input) != 0;
    out << "   " << (running ? "●" : " ") << ' ' << d.name
        << (isContinuityMic(hal, d.id) ? " [телефон, авто не берём]" : "") << '\n';
  }

  const bool lid = lidClosed(*ctx.capture.lidState);
  std::vector<capture::MicCandidate> running;
  std::vector<const AudioDevice*> kept;
  for (const auto& d : inputs) {
    if (isPhoneLike(hal, d) || isOwnDevice(d)) continue;
    if (readU32(hal, d.id, p::selector::isRunningSomewhere, p::scope::input) == 0) continue;
    capture::MicCandidate c;
    c.id = d.id;
    const auto transport = readU32(hal, d.id, p::selector::transportType);
    c.isVirtual = transport == p::transport::virtualDevice || transport == p::transport::aggregate;
    running.push_back(c);
    kept.push_back(&d);
  }
  std::optional<std::string> ownerName;
  if (const auto owner = capture::pickOwnerMic(running)) {
    for (const auto* d : kept) {
      if (d->id == owner->id) {
        ownerName = d->name;
        break;
      }
    }
  }
  std::vector<capture::MicCandidate> all;
  for (const auto& d : inputs) {
    if (!isOwnDevice(d)) all.push_back(micCandidate(hal, d.id, lid));
  }
  std::optional<capture::MicCandidate> systemDefault;
  if (inID != 0) systemDefault = micCandidate(hal, inID, lid);
  const auto fallback = capture::pickFallbackMic(systemDefault, all);
  const std::string fallbackText =
      fallback ? nameOf(hal, *fallback) : "ничего: уведомление «выберите микрофон руками»";

  out << "devices: крышка закрыта = " << (lid ? "true" : "false") << '\n';
  out << "devices: авто-режим возьмёт  = ";
  if (!ctx.pinnedMicUID.empty()) out << "закреплён руками: " << ctx.pinnedMicUID;
  else out << ownerName.value_or(fallbackText);
  out << '\n';
  const bool apart = !(outUID && inUID && *outUID == *inUID);
  out << "devices: дорожка микрофона ожидается под индексом " << (apart && outInputs >= 1 ? 1 : 0)
      << '\n';
  const int auth = ctx.micAuthorization ? static_cast<int>(ctx.micAuthorization->status()) : 0;
  out << "devices: разрешение микрофона = " << auth << " (3 = выдано)\n";
  const auto rates = [&](const std::vector<AudioDevice>& devices) {
    for (const auto& d : devices) {
      out << "     " << d.name << ": сейчас "
          << static_cast<long long>(nominalRate(hal, d.id).value_or(0)) << ", умеет "
          << rateList(audioAvailableRates(hal, d.id)) << '\n';
    }
  };
  out << "devices: частоты выходов:\n";
  rates(audioOutputDevices(hal));
  out << "devices: частоты входов:\n";
  rates(inputs);
  return 0;
}

int runSwitchTest(const DiagnosticContext& ctx) {
  AudioHal& hal = *ctx.capture.hal;
  ctx.waitMicAccess();
  const auto inputs = audioInputDevices(hal);
  if (inputs.size() < 2) {
    *ctx.out << "switchtest: нужно ≥2 устройства ввода, есть " << inputs.size()
             << " — тест пропущен\n";
    return 2;
  }
  const auto current = readU32(hal, p::kAudioSystemObject, p::selector::defaultInputDevice);
  const AudioDevice* other = nullptr;
  for (const auto& d : inputs) {
    if (d.id != current) {
      other = &d;
      break;
    }
  }
  if (!other) {
    *ctx.out << "switchtest: нет второго входа\n";
    return 2;
  }
  CaptureFrame frame(ctx, "switchtest");
  if (!frame.start()) return 1;
  std::optional<CaptureResult> r;
  {
    DefaultRestore restore(hal, p::selector::defaultInputDevice, current);
    ctx.sleep(3);
    *ctx.out << "switchtest: переключаю вход " << nameOf(hal, current) << " → " << other->name
             << '\n';
    setDefault(hal, p::selector::defaultInputDevice, other->id);
    ctx.sleep(3);
    r = frame.stop();
  }
  if (!r) return 1;
  const bool ok = within(r->seconds, 6, 0.15) && !r->writeFailed;
  ctx.verdict("switchtest: длительность=" + fixed(r->seconds, 2) +
              "с (ожидаем 6.00 ±15%) частота_входа=" + std::to_string(r->sampleRate) +
              " битый=" + yesNo(r->writeFailed) + " → " + (ok ? "SWITCH OK" : "SWITCH FAIL"));
  return ok ? 0 : 1;
}

int runRateTest(const DiagnosticContext& ctx) {
  AudioHal& hal = *ctx.capture.hal;
  ctx.waitMicAccess();
  const auto device = readU32(hal, p::kAudioSystemObject, p::selector::defaultOutputDevice);
  const auto rates = audioAvailableRates(hal, device);
  const std::string name = nameOf(hal, device);
  if (rates.empty() || rates.front() == rates.back()) {
    *ctx.out << "ratetest: у «" << name << "» одна частота " << rateList(rates)
             << " — тест пропущен\n";
    return 2;
  }
  const int first = rates.front();
  const int last = rates.back();
  const auto saved = nominalRate(hal, device);
  if (!saved || !(*saved > 0)) {
    *ctx.out << "ratetest: не прочитал текущую частоту «" << name << "» — тест пропущен\n";
    return 2;
  }
  RateRestore restore(hal);
  restore.add(device, *saved);
  if (!setNominalRate(hal, device, last)) {
    *ctx.out << "ratetest: устройство не приняло " << last << " Гц — тест пропущен\n";
    return 2;
  }
  CaptureFrame frame(ctx, "ratetest");
  if (!frame.start()) return 1;
  ctx.sleep(5);
  *ctx.out << "ratetest: меняю частоту устройства " << last << " → " << first << '\n';
  if (!setNominalRate(hal, device, first)) {
    frame.stop();
    *ctx.out << "ratetest: устройство не приняло " << first << " Гц посреди записи — тест пропущен\n";
    return 2;
  }
  ctx.sleep(5);
  const auto r = frame.stop();
  if (!r) return 1;
  const bool ok = within(r->seconds, 10, 0.1) && !r->writeFailed;
  ctx.verdict("ratetest: " + std::to_string(last) + "→" + std::to_string(first) +
              " длительность=" + fixed(r->seconds, 2) + "с (ожидаем 10.00 ±10%) частота_входа=" +
              std::to_string(r->sampleRate) + " битый=" + yesNo(r->writeFailed) + " → " +
              (ok ? "RATE OK" : "RATE FAIL"));
  return ok ? 0 : 1;
}

namespace {

struct OutputPair {
  AudioDevice base;
  AudioDevice other;
};

// The default output (or the first) and the first other one.
std::optional<OutputPair> outputPair(const std::vector<AudioDevice>& outputs, AudioObjectID current) {
  if (outputs.empty()) return std::nullopt;
  AudioDevice base = outputs.front();
  for (const auto& d : outputs) {
    if (d.id == current) {
      base = d;
      break;
    }
  }
  for (const auto& d : outputs) {
    if (d.id != base.id) return OutputPair{base, d};
  }
  return std::nullopt;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string text;
  for (const auto& part : parts) text += (text.empty() ? "" : "; ") + part;
  return text;
}

// A peak that is not a number counts as sound.
bool heardAfterRebuild(float peak) { return std::isnan(peak) || peak > 0; }

// Records 12 s in `mode`'s frame while the default output goes to `away`
// at 4 s and back to `back` at 8 s; `problems` gets what both switch tests
// hold against any such recording (its length, the two rebuilds).
std::optional<CaptureResult> recordAcrossTwoSwitches(const DiagnosticContext& ctx, const char* mode,
                                                     AudioHal& hal, AudioObjectID away,
                                                     AudioObjectID back,
                                                     std::vector<std::string>& problems) {
  CaptureFrame frame(ctx, mode);
  if (!frame.start()) return std::nullopt;
  ctx.sleep(4);
  setDefault(hal, p::selector::defaultOutputDevice, away);
  ctx.sleep(4);
  setDefault(hal, p::selector::defaultOutputDevice, back);
  ctx.sleep(4);
  auto r = frame.stop();
  if (!r) return std::nullopt;
  if (!within(r->seconds, 12, 0.15)) {
    problems.push_back("длительность " + fixed(r->seconds, 2) + " вне 12 ±15%");
  }
  if (r->rebuilds < 2) problems.push_back("пересборок " + std::to_string(r->rebuilds) + ", ждём 2");
  return r;
}

}  // namespace

int runSwitchDeepTest(const DiagnosticContext& ctx) {
  AudioHal& hal = *ctx.capture.hal;
  ctx.waitMicAccess();
  int mics = 0;
  for (const auto& d : audioInputDevices(hal)) {
    if (!isPhoneLike(hal, d) && !isOwnDevice(d)) ++mics;
  }
  if (mics < 2) {
    *ctx.out << "switchdeep: нужно ≥2 микрофона (без телефона), есть " << mics
             << " — тест пропущен\n";
    return 2;
  }
  const auto input = readU32(hal, p::kAudioSystemObject, p::selector::defaultInputDevice);
  const auto output = readU32(hal, p::kAudioSystemObject, p::selector::defaultOutputDevice);
  if (input == 0 || output == 0) {
    *ctx.out << "switchdeep: не прочитал текущие устройства — тест пропущен\n";
    return 2;
  }
  DefaultRestore restoreIn(hal, p::selector::defaultInputDevice, input);
  DefaultRestore restoreOut(hal, p::selector::defaultOutputDevice, output);
  const auto outputs = audioOutputDevices(hal);
  if (outputs.size() < 2) {
    *ctx.out << "switchdeep: нужно ≥2 устройства вывода, есть " << outputs.size()
             << " — тест пропущен\n";
    return 2;
  }
  const auto pair = outputPair(outputs, output);
  if (!pair) {
    *ctx.out << "switchdeep: второго вывода не нашлось — тест пропущен\n";
    return 2;
  }
  *ctx.out << "switchdeep: пишу 12 с, выход " << pair->base.name << " → " << pair->other.name
           << " → " << pair->base.name << '\n';
  std::vector<std::string> problems;
  const auto r =
      recordAcrossTwoSwitches(ctx, "switchdeep", hal, pair->other.id, pair->base.id, problems);
  if (!r) return 1;
  if (!heardAfterRebuild(r->micPeakAfterRebuild)) {
    problems.push_back(
        "после пересборки своя дорожка это цифровая тишина (ноль) — ушла на чужой буфер");
  }
  if (r->micTrack < 0) {
    problems.push_back("дорожка микрофона потеряна (индекс " + std::to_string(r->micTrack) + ")");
  }
  if (r->writeFailed) problems.push_back("файл битый");
  ctx.verdict("switchdeep: длительность=" + fixed(r->seconds, 2) + "с пересборок=" +
              std::to_string(r->rebuilds) + " мой_пик_после=" + fixed(r->micPeakAfterRebuild, 2) +
              " их_пик=" + fixed(r->sysMax, 2) + " дорожка=" + std::to_string(r->micTrack) +
              " частота=" + std::to_string(r->sampleRate) + " → " +
              (problems.empty() ? "SWITCHDEEP OK" : "SWITCHDEEP FAIL: " + joined(problems)));
  return problems.empty() ? 0 : 1;
}

int runSwitchRateTest(const DiagnosticContext& ctx) {
  AudioHal& hal = *ctx.capture.hal;
  ctx.waitMicAccess();
  const auto output = readU32(hal, p::kAudioSystemObject, p::selector::defaultOutputDevice);
  const auto outputs = audioOutputDevices(hal);
  if (outputs.size() < 2 || output == 0) {
    *ctx.out << "switchrate: нужно ≥2 устройства вывода, есть " << outputs.size()
             << " — тест пропущен\n";
    return 2;
  }
  const auto pair = outputPair(outputs, output);
  if (!pair) {
    *ctx.out << "switchrate: второго вывода не нашлось — тест пропущен\n";
    return 2;
  }
  const auto& a = pair->base;
  const auto& b = pair->other;
  const auto ratesA = audioAvailableRates(hal, a.id);
  const auto ratesB = audioAvailableRates(hal, b.id);
  if (ratesA.empty() || ratesB.empty() || ratesA.back() == ratesB.front()) {
    *ctx.out << "switchrate: у выводов нет двух разных частот (" << rateList(ratesA) << " / "
             << rateList(ratesB) << ") — тест пропущен\n";
    return 2;
  }
  const int rateA = ratesA.back();
  const int rateB = ratesB.front();
  const auto savedA = nominalRate(hal, a.id);
  const auto savedB = nominalRate(hal, b.id);
  if (!savedA || !savedB || !(*savedA > 0) || !(*savedB > 0)) {
    *ctx.out << "switchrate: не прочитал текущие частоты — тест пропущен\n";
    return 2;
  }
  DefaultRestore restoreOut(hal, p::selector::defaultOutputDevice, output);
  RateRestore restoreRates(hal);
  restoreRates.add(a.id, *savedA);
  restoreRates.add(b.id, *savedB);
  const bool setA = setNominalRate(hal, a.id, rateA);
  const bool setB = setNominalRate(hal, b.id, rateB);
  if (!setA || !setB) {
    *ctx.out << "switchrate: устройства не приняли частоты " << rateA << "/" << rateB
             << " — тест пропущен\n";
    return 2;
  }
  setDefault(hal, p::selector::defaultOutputDevice, a.id);
  *ctx.out << "switchrate: пишу 12 с, " << a.name << "@" << rateA << " → " << b.name << "@"
           << rateB << " → " << a.name << "@" << rateA << '\n';
  std::vector<std::string> problems;
  const auto r = recordAcrossTwoSwitches(ctx, "switchrate", hal, b.id, a.id, problems);
  if (!r) return 1;
  if (r->writeFailed) problems.push_back("файл битый");
  if (r->sampleRate != rateA) {
    problems.push_back("частота входа " + std::to_string(r->sampleRate) + ", ждём " +
                       std::to_string(rateA) + " (частота последнего устройства)");
  }
  if (!heardAfterRebuild(r->micPeakAfterRebuild)) {
    problems.push_back("после пересборки своя дорожка это цифровая тишина (ноль)");
  }
  ctx.verdict("switchrate: " + std::to_string(rateA) + "→" + std::to_string(rateB) + "→" +
              std::to_string(rateA) + " длительность=" + fixed(r->seconds, 2) + "с пересборок=" +
              std::to_string(r->rebuilds) + " частота=" + std::to_string(r->sampleRate) +
              " мой_пик_после=" + fixed(r->micPeakAfterRebuild, 2) + " → " +
              (problems.empty() ? "SWITCHRATE OK" : "SWITCHRATE FAIL: " + joined(problems)));
  return problems.empty() ? 0 : 1;
}

}  // namespace quorbel::diagnostics
