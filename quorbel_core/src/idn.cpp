#include "idn.h"

#include <cstdint>
#include <limits>

#include "text.h"

namespace quorbel::core::idn {

namespace {

constexpr uint32_t kBase = 36;
constexpr uint32_t kTMin = 1;
constexpr uint32_t kTMax = 26;
constexpr uint32_t kSkew = 38;
constexpr uint32_t kDamp = 700;
constexpr uint32_t kInitialBias = 72;
constexpr uint32_t kInitialN = 128;
constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();

std::optional<uint32_t> digitValue(char c) {
  if (c >= 'a' && c <= 'z') return static_cast<uint32_t>(c - 'a');
  if (c >= 'A' && c <= 'Z') return static_cast<uint32_t>(c - 'A');
  if (c >= '0' && c <= '9') return static_cast<uint32_t>(c - '0') + 26;
  return std::nullopt;
}

uint32_t adapt(uint32_t delta, uint32_t numPoints, bool firstTime) {
  delta = firstTime ? delta / kDamp : delta / 2;
  delta += delta / numPoints;
  uint32_t k = 0;
  while (delta > ((kBase - kTMin) * kTMax) / 2) {
    delta /= kBase - kTMin;
    k += kBase;
  }
  return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

}  // namespace

std::optional<std::u32string> decode(std::string_view label) {
  const std::size_t delimiter = label.rfind('-');
  const std::string_view basic =
      delimiter == std::string_view::npos ? std::string_view{} : label.substr(0, delimiter);
  const std::string_view encoded =
      delimiter == std::string_view::npos ? label : label.substr(delimiter + 1);

  std::u32string output;
  output.reserve(label.size());
  for (char c : basic) {
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    output.push_back(static_cast<char32_t>(c));
  }

  uint32_t n = kInitialN;
  uint32_t i = 0;
  uint32_t bias = kInitialBias;
  std::size_t in = 0;
  while (in < encoded.size()) {
    const uint32_t oldI = i;
    uint32_t w = 1;
    for (uint32_t k = kBase;; k += kBase) {
      if (in >= encoded.size()) return std::nullopt;
      const auto digit = digitValue(encoded[in++]);
      if (!digit) return std::nullopt;
      if (*digit > (kMax - i) / w) return std::nullopt;
      i += *digit * w;
      const uint32_t t = k <= bias ? kTMin : (k >= bias + kTMax ? kTMax : k - bias);
      if (*digit < t) break;
      if (w > kMax / (kBase - t)) return std::nullopt;
      w *= kBase - t;
      if (k > kMax - kBase) return std::nullopt;
    }
    if (output.size() + 1 > kMax) return std::nullopt;
    const auto points = static_cast<uint32_t>(output.size() + 1);
    bias = adapt(i - oldI, points, oldI == 0);
    if (i / points > kMax - n) return std::nullopt;
    n += i / points;
    i %= points;
    if ((n >= 0xD800 && n <= 0xDFFF) || n > 0x10FFFF) return std::nullopt;
    output.insert(output.begin() + static_cast<std::ptrdiff_t>(i), static_cast<char32_t>(n));
    ++i;
  }
  return output;
}

std::string toUnicode(std::string_view host) {
  std::string out;
  out.reserve(host.size());
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = host.find('.', start);
    const std::string_view label =
        host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    std::optional<std::u32string> decoded;
    if (label.starts_with("xn--")) decoded = decode(label.substr(4));
    if (decoded) {
      for (char32_t c : *decoded) text::appendUtf8(out, c);
    } else {
      out.append(label);
    }
    if (dot == std::string_view::npos) break;
    out.push_back('.');
    start = dot + 1;
  }
  return out;
}

}  // namespace quorbel::core::idn
