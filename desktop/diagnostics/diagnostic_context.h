#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/capture/capture_engine.h"
#include "desktop/capture/capture_environment.h"
#include "desktop/capture/recordings_store.h"
#include "platform/audio/mic_authorization.h"

namespace quorbel::diagnostics {

// Everything a diagnostic mode touches of the world: where it prints, how it
// waits, the audio system and store it records with, and the folders its
// files go to. A mode is a function of a context that answers its exit
// status; it never ends the process itself.
struct DiagnosticContext {
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
  // Lets `seconds` pass: a real sleep, or virtual time run on a manual loop.
  // Never called with a value that is not above 0.
  std::function<void(double seconds)> sleeper;
  // What every capture engine of a mode is built on.
  CaptureEnvironment capture;
  platform::MicAuthorization* micAuthorization = nullptr;
  RecordingsStore* store = nullptr;
  // The user's downloads folder: "quorbel-capture.m4a" and
  // "quorbel-capture.txt" live there.
  std::filesystem::path downloads;
  // The user's own temporary folder; modes make their scratch folders in it.
  std::filesystem::path tempFolder;
  // The microphone UID pinned in the settings; empty for the automatic choice.
  std::string pinnedMicUID;

  // Sleeps that are not above 0 (or not a number) are none; a huge one is
  // cut to a day, which no diagnostic outlives.
  void sleep(double seconds) const;

  std::filesystem::path captureFile() const { return downloads / "quorbel-capture.m4a"; }
  std::filesystem::path verdictFile() const { return downloads / "quorbel-capture.txt"; }

  // Asks for microphone access and waits for the answer for at most 2 s.
  void waitMicAccess() const;
  std::unique_ptr<CaptureEngine> engine() const { return std::make_unique<CaptureEngine>(capture); }

  // Prints the verdict line and makes it the whole content of the verdict
  // file (written beside, then renamed). A failed write is told on err.
  void verdict(const std::string& line) const;
};

// Numbers as "%.Nf" prints them in the C locale, whatever locale is set.
std::string fixed(double value, int decimals);

// Writes `bytes` to `path` through a temporary file beside it and a rename;
// false (and nothing left behind) when that fails.
bool writeFileAtomically(const std::filesystem::path& path, std::string_view bytes);

// "да" / "нет".
inline const char* yesNo(bool value) { return value ? "да" : "нет"; }

}  // namespace quorbel::diagnostics
