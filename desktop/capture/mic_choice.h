#pragma once

#include <functional>
#include <optional>
#include <string>

#include "desktop/capture/capture_reports.h"
#include "platform/audio/audio_hal.h"
#include "platform/audio/lid_state.h"

namespace quorbel {

// How a capture chooses its microphone: the one the user pinned, else the
// input something already records from (the call's), else the system
// default unless that is a phone or a closed laptop's built-in microphone.
// Keeps no state; callable from any thread.
class MicChoice {
 public:
  // Label of a phone's microphone in reports.
  static constexpr const char* phoneLabel = "телефон рядом";

  MicChoice(const platform::AudioHal& hal, const platform::LidState& lid, CaptureReports reports,
            std::function<std::string()> pinnedUID);

  // The devices a running capture of ours holds. While our aggregate runs
  // them they read as running whoever else uses them, so that flag alone
  // does not make them the user's microphone.
  struct Held {
    std::string outUID;  // the output device, the aggregate's clock
    std::string micUID;  // the microphone the capture was built on
  };

  // The microphone for a new graph: 0 when none fits.
  platform::AudioObjectID choose(bool log, const Held& held = {}) const;
  // The UID of `choose`, empty when there is none or it cannot be read.
  std::string chosenUID(const Held& held = {}) const;

  std::optional<platform::AudioObjectID> deviceByUID(const std::string& uid) const;
  // A held output device counts only when another process records from it;
  // the held microphone keeps counting while it runs, so the choice a
  // capture was built on stays the choice.
  std::optional<platform::AudioObjectID> activeMic(bool log, const Held& held = {}) const;
  platform::AudioObjectID fallbackMic(bool log) const;

  // The user's pinned microphone UID; empty for the automatic choice.
  std::string pinnedUID() const { return pinnedUID_ ? pinnedUID_() : std::string(); }
  // "телефон рядом" for a phone, else the device's name, "?" when unreadable.
  std::string label(platform::AudioObjectID device) const;
  // Every input device's label, joined with ", ".
  std::string inputLabels() const;
  bool lidIsClosed() const;
  // Some input device is a phone.
  bool phoneNearby() const;

 private:
  const platform::AudioHal& hal_;
  const platform::LidState& lid_;
  CaptureReports reports_;
  std::function<std::string()> pinnedUID_;
};

}  // namespace quorbel
