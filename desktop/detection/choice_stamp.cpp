#include "desktop/detection/choice_stamp.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

namespace quorbel::ChoiceStamp {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

bool isLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned daysIn(std::int64_t y, unsigned m) {
  static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : days[m - 1];
}

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool digits(std::size_t count, std::int64_t& out) {
    out = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (pos_ >= text_.size() || text_[pos_] < '0' || text_[pos_] > '9') return false;
      out = out * 10 + (text_[pos_++] - '0');
    }
    return true;
  }
  bool literal(char c) {
    if (pos_ >= text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  bool peekDigit() const { return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; }
  bool done() const { return pos_ == text_.size(); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::string write(double secondsSince1970) {
  const auto k = static_cast<std::int64_t>(std::llround(secondsSince1970 * 1000.0));
  std::int64_t seconds = k / 1000;
  std::int64_t millis = k % 1000;
  if (millis < 0) {
    millis += 1000;
    seconds -= 1;
  }
  std::int64_t days = seconds / 86400;
  std::int64_t rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    days -= 1;
  }
  std::int64_t y = 0;
  unsigned m = 0;
  unsigned d = 0;
  civilFromDays(days, y, m, d);
  char out[48];
  std::snprintf(out, sizeof out, "%04lld-%02u-%02uT%02lld:%02lld:%02lld.%03lldZ", static_cast<long long>(y), m,
                d, static_cast<long long>(rest / 3600), static_cast<long long>(rest / 60 % 60),
                static_cast<long long>(rest % 60), static_cast<long long>(millis));
  return out;
}

std::optional<double> read(std::string_view text) {
  Reader r(text);
  std::int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!r.digits(4, year) || !r.literal('-') || !r.digits(2, month) || !r.literal('-') ||
      !r.digits(2, day) || !(r.literal('T') || r.literal('t')) || !r.digits(2, hour) ||
      !r.literal(':') || !r.digits(2, minute) || !r.literal(':') || !r.digits(2, second)) {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 ||
      day > daysIn(year, static_cast<unsigned>(month)) || hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  // Fractional digits beyond nine say nothing a double could keep.
  std::int64_t fraction = 0;
  std::int64_t scale = 1;
  if (r.literal('.')) {
    if (!r.peekDigit()) return std::nullopt;
    while (r.peekDigit()) {
      std::int64_t digit = 0;
      r.digits(1, digit);
      if (scale < 1'000'000'000) {
        fraction = fraction * 10 + digit;
        scale *= 10;
      }
    }
  }
  std::int64_t offset = 0;
  if (r.literal('Z') || r.literal('z')) {
  } else {
    const bool plus = r.literal('+');
    if (!plus && !r.literal('-')) return std::nullopt;
    std::int64_t oh = 0, om = 0;
    if (!r.digits(2, oh) || !r.literal(':') || !r.digits(2, om) || oh > 23 || om > 59) return std::nullopt;
    offset = (oh * 60 + om) * 60 * (plus ? 1 : -1);
  }
  if (!r.done()) return std::nullopt;

  const std::int64_t seconds =
      daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 + hour * 3600 +
      minute * 60 + second - offset;
  if (scale <= 1000) {
    // Whole milliseconds: exactly what `write` was given, as the store keeps it.
    const std::int64_t k = seconds * 1000 + fraction * (1000 / scale);
    return static_cast<double>(k) / 1000.0;
  }
  return static_cast<double>(seconds) + static_cast<double>(fraction) / static_cast<double>(scale);
}

}  // namespace quorbel::ChoiceStamp
