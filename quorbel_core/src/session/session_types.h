#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "sites.h"
#include "tabctx.h"
#include "talk/verdict.h"

namespace quorbel::core {

// The record of one session, kept after it ended for the host to read.
struct SessionMeta {
  std::string app;                  // the holder that started the session
  std::optional<std::string> site;  // a browser session's marker site, once known
  Judge judge = Judge::Plain;
  // How the tab context was obtained at the start; absent when the gate
  // held no reading with an outcome.
  std::optional<TabSource> source;
  SiteKind siteKind = SiteKind::NoSite;
};

// The answer to one observation.
struct WatchEvent {
  enum class Kind : std::uint8_t { None, Started, Ended, HolderLeft, ReleaseDevice, Resumed };

  Kind kind = Kind::None;
  std::string app;            // Started: the holder's name
  double durationSecs = 0.0;  // Ended: last seen minus started

  static WatchEvent none() { return {}; }
  static WatchEvent started(std::string app) { return {Kind::Started, std::move(app), 0.0}; }
  static WatchEvent ended(double secs) { return {Kind::Ended, {}, secs}; }
  static WatchEvent of(Kind kind) { return {kind, {}, 0.0}; }
};

namespace state {

struct Idle {};

struct Recording {
  double startedAt;
  double lastSeen;
  std::string holder;
};

struct HolderGone {
  double startedAt;
  double lastSeen;
  double goneSince;
  std::string holder;
};

struct DeviceReleased {
  double startedAt;
  double lastSeen;
  double goneSince;
  std::string holder;
};

}  // namespace state

using SessionState = std::variant<state::Idle, state::Recording, state::HolderGone, state::DeviceReleased>;

}  // namespace quorbel::core
