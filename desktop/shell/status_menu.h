#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "desktop/capture/recordings_store.h"

class QMenu;

namespace quorbel {

// The last recording problem as the menu shows it.
struct ProblemLine {
  enum class Kind { needLogin, notStarted, other };
  Kind kind = Kind::other;
  std::string menuLine;
  std::string body;
};

// A standing upload refusal: its menu line and the way out it offers.
struct RefusalLine {
  enum class Remedy { signIn, accountPage, showFile };
  std::string menuLine;
  Remedy remedy = Remedy::accountPage;
};

// Everything the menu reads, as functions over the shared services, so that
// the menu itself holds no state.
struct MenuSources {
  std::function<bool()> loggedIn;
  std::function<std::string()> email;
  std::function<bool()> captureRunning;
  std::function<bool()> capturePaused;
  std::function<bool()> autoModeOn;
  std::function<RecordingsStore::Split()> pendingSplit;
  std::function<RecordingsStore::Gate()> canRecord;
  std::function<int()> brokenCount;
  std::function<std::optional<ProblemLine>()> currentProblem;
  std::function<void()> clearProblem;
  std::function<std::optional<std::chrono::system_clock::time_point>()> lastSuccessAt;
  std::function<std::optional<std::string>()> deliveredNote;
  std::function<std::optional<std::string>()> sendingName;
  std::function<std::optional<RefusalLine>()> refusal;
  std::function<bool()> permissionsMissing;
  // False while no audio server answers; absent: one does.
  std::function<bool()> audioServerAnswers;
  std::function<std::string()> versionLine;
  std::function<std::int64_t()> now;  // whole seconds since 1970
};

// What the items do. Every one runs on the main thread from the menu.
struct MenuActions {
  std::function<void()> startRecording;
  std::function<void()> stopRecording;
  std::function<void()> togglePause;
  std::function<void()> toggleAuto;
  std::function<void()> openLogin;
  std::function<void()> logout;
  std::function<void()> openSettings;
  // The settings, scrolled to the first permission that is missing.
  std::function<void()> openPermissions;
  std::function<void()> openAccountSite;
  std::function<void()> revealOutput;
  std::function<void()> revealBroken;
  std::function<void()> revealRefused;
  std::function<void(const std::filesystem::path&)> resendRecording;
  std::function<void()> quit;
};

// Throws every item away and builds the menu again from the sources. Safe to
// call from one of the menu's own items: old items are released only after
// the event that triggered them has been handled.
void populate(QMenu& menu, const MenuSources& sources, const MenuActions& actions);

// "Quorbel <version> (<build>)" with " · <date>" when the build date is known.
std::string versionText(const std::string& version, const std::string& build,
                        const std::optional<std::chrono::system_clock::time_point>& builtAt);

}  // namespace quorbel
