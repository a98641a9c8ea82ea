// The times of the server's choice list are outside input: whatever the
// reader accepts must be a real instant, and writing it and reading it back
// must give the same millisecond.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desktop/detection/choice_stamp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto time = quorbel::ChoiceStamp::read(text);
  if (!time) return 0;
  if (!std::isfinite(*time)) std::abort();
  // Years 0000 to 9999 give under 2^38 seconds.
  if (std::fabs(*time) > 400'000'000'000.0) std::abort();
  const double millis = static_cast<double>(std::llround(*time * 1000.0)) / 1000.0;
  const auto back = quorbel::ChoiceStamp::read(quorbel::ChoiceStamp::write(*time));
  // An offset can carry an instant just past year 9999 or before year 0,
  // which the four-digit writer cannot express; everything else round-trips.
  if (back && *back != millis) std::abort();
  return 0;
}
