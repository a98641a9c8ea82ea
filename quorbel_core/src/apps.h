#pragma once

// The application catalogue: what kind of program holds the microphone,
// judged from its bundle identifier or executable name.

#include <cstdint>
#include <string_view>

#include "browsers.h"  // a browser is usually Other by kind
#include "choice.h"

namespace quorbel::core {

enum class AppKind : uint8_t { Call = 0, Messenger = 1, Other = 2, NotCall = 3 };

// Lower-cases the name once and tests the never-a-call, call and messenger
// lists in that order; the first list with a substring hit decides.
AppKind appKind(std::string_view name);

// The catalogue kind with the user's choice applied: never makes any
// application NotCall; record lifts NotCall to Other and keeps the rest.
AppKind appKindWithChoice(std::string_view name, Choice choice);

// Whether to ask the user about an unknown application now. `asked` counts
// the questions already shown; `recordedSecs` is the recording so far.
bool shouldAskApp(std::string_view name, bool decided, uint32_t asked, bool semi,
                  double recordedSecs);

}  // namespace quorbel::core
