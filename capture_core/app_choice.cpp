#include "capture_core/app_choice.h"

namespace quorbel::capture {

std::string_view rawValue(AppChoice choice) {
  switch (choice) {
    case AppChoice::record:
      return "record";
    case AppChoice::never:
      return "never";
    case AppChoice::unasked:
      break;
  }
  return "unasked";
}

std::optional<AppChoice> appChoiceFromRaw(std::string_view raw) {
  for (auto choice : {AppChoice::unasked, AppChoice::record, AppChoice::never}) {
    if (raw == rawValue(choice)) return choice;
  }
  return std::nullopt;
}

}  // namespace quorbel::capture
