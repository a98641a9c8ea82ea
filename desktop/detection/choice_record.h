#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "capture_core/app_choice.h"

namespace quorbel {

using capture::AppChoice;

// One choice in transit between the choice store and its synchronisation.
struct ChoiceRecord {
  enum class Kind { app, site };

  Kind kind = Kind::app;
  std::string key;  // application identifier, or the site text as answered
  AppChoice choice = AppChoice::unasked;
  double time = 0;  // seconds since 1970 on the corrected clock, whole milliseconds

  bool operator==(const ChoiceRecord&) const = default;

  static std::string_view rawValue(Kind kind) { return kind == Kind::app ? "app" : "site"; }
  static std::optional<Kind> kindFromRaw(std::string_view raw) {
    if (raw == "app") return Kind::app;
    if (raw == "site") return Kind::site;
    return std::nullopt;
  }
  // What matches a record to another: kind, line feed, key.
  std::string indexKey() const { return std::string(rawValue(kind)) + "\n" + key; }
};

}  // namespace quorbel
