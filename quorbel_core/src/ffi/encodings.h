#pragma once

#include <cstdint>
#include <optional>

#include "apps.h"
#include "choice.h"
#include "session/session_types.h"
#include "sites.h"
#include "tabctx.h"
#include "talk/verdict.h"

// The C side's fixed codes. The core's own values never cross the interface.
namespace quorbel::core::codes {

// A choice argument: 1 record, 2 never, any other value none.
constexpr Choice choiceFrom(std::int32_t c) noexcept {
  if (c == 1) return Choice::Record;
  if (c == 2) return Choice::Never;
  return Choice::None;
}

// A judge argument: 1 talk, 2 not a call, any other value the plain rule.
constexpr Judge judgeFrom(std::int32_t j) noexcept {
  if (j == 1) return Judge::Talk;
  if (j == 2) return Judge::NotCall;
  return Judge::Plain;
}

constexpr std::int32_t judge(Judge j) noexcept { return static_cast<std::int32_t>(j); }

constexpr std::int32_t verdict(Verdict v) noexcept {
  switch (v) {
    case Verdict::Keep:
      return 0;
    case Verdict::TooShort:
      return 1;
    case Verdict::Silent:
      return 2;
    case Verdict::NotCall:
      return 3;
  }
  return 1;
}

constexpr std::int32_t appKind(AppKind kind) noexcept {
  switch (kind) {
    case AppKind::Call:
      return 1;
    case AppKind::NotCall:
      return 2;
    case AppKind::Messenger:
      return 3;
    case AppKind::Other:
      break;
  }
  return 0;
}

constexpr std::int32_t siteKind(SiteKind kind) noexcept {
  switch (kind) {
    case SiteKind::Unknown:
      return 0;
    case SiteKind::Call:
      return 1;
    case SiteKind::NotCall:
      return 2;
    case SiteKind::Messenger:
      return 3;
    case SiteKind::NoSite:
      break;
  }
  return -1;
}

constexpr std::int32_t source(std::optional<TabSource> s) noexcept {
  return s ? static_cast<std::int32_t>(*s) : -1;
}

constexpr std::int32_t eventKind(WatchEvent::Kind kind) noexcept {
  switch (kind) {
    case WatchEvent::Kind::None:
      return 0;
    case WatchEvent::Kind::Started:
      return 1;
    case WatchEvent::Kind::Ended:
      return 2;
    case WatchEvent::Kind::HolderLeft:
      return 3;
    case WatchEvent::Kind::ReleaseDevice:
      return 4;
    case WatchEvent::Kind::Resumed:
      return 5;
  }
  return 0;
}

}  // namespace quorbel::core::codes
