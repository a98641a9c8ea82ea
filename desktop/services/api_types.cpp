#include "desktop/services/api_types.h"

#include <array>
#include <cmath>
#include <ctime>
#include <limits>

namespace quorbel {
namespace {

using Json = nlohmann::json;

Json parseObject(const std::string& body) {
  Json json = Json::parse(body, nullptr, false);
  if (json.is_discarded()) throw DecodeError("reply is not JSON");
  if (!json.is_object()) throw DecodeError("reply is not a JSON object");
  return json;
}

const Json* field(const Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

std::optional<std::string> optionalText(const Json& object, const char* name) {
  const Json* value = field(object, name);
  if (value == nullptr) return std::nullopt;
  if (!value->is_string()) throw DecodeError(std::string(name) + " is not text");
  return value->get<std::string>();
}

std::string requiredText(const Json& object, const char* name) {
  auto value = optionalText(object, name);
  if (!value) throw DecodeError(std::string(name) + " is missing");
  return *value;
}

std::optional<std::int64_t> optionalInteger(const Json& object, const char* name) {
  const Json* value = field(object, name);
  if (value == nullptr) return std::nullopt;
  if (value->is_number_integer()) {
    if (value->is_number_unsigned() &&
        value->get<std::uint64_t>() >
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      throw DecodeError(std::string(name) + " is out of range");
    }
    return value->get<std::int64_t>();
  }
  if (value->is_number_float()) {
    const double number = value->get<double>();
    // A whole number written with a fraction part ("900.0") still reads.
    if (std::trunc(number) == number && std::abs(number) < 9.2e18) {
      return static_cast<std::int64_t>(number);
    }
  }
  throw DecodeError(std::string(name) + " is not an integer");
}

std::optional<bool> optionalBool(const Json& object, const char* name) {
  const Json* value = field(object, name);
  if (value == nullptr) return std::nullopt;
  if (!value->is_boolean()) throw DecodeError(std::string(name) + " is not a boolean");
  return value->get<bool>();
}

}  // namespace

TokenPair TokenPair::decode(const std::string& body) {
  const Json json = parseObject(body);
  return {optionalText(json, "access_token"), optionalText(json, "refresh_token"),
          optionalInteger(json, "expires_in"), optionalBool(json, "mfa_required")};
}

CreateResult CreateResult::decode(const std::string& body) {
  const Json json = parseObject(body);
  auto limit = optionalInteger(json, "size_limit");
  if (!limit) throw DecodeError("size_limit is missing");
  return {requiredText(json, "recording_id"), requiredText(json, "upload_token"), *limit};
}

nlohmann::ordered_json encodeChoices(const std::vector<ChoiceWire>& choices) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& choice : choices) {
    list.push_back({{"kind", choice.kind},
                    {"key", choice.key},
                    {"choice", choice.choice},
                    {"updated_at", choice.updatedAt}});
  }
  return {{"choices", list}};
}

std::vector<ChoiceWire> decodeChoices(const std::string& body) {
  const Json json = parseObject(body);
  const Json* list = field(json, "choices");
  if (list == nullptr || !list->is_array()) throw DecodeError("choices is missing");
  std::vector<ChoiceWire> choices;
  for (const auto& entry : *list) {
    if (!entry.is_object()) throw DecodeError("choice is not an object");
    choices.push_back({requiredText(entry, "kind"), requiredText(entry, "key"),
                       requiredText(entry, "choice"), requiredText(entry, "updated_at")});
  }
  return choices;
}

MeetingMatch MeetingMatch::decode(const std::string& body) {
  const Json json = parseObject(body);
  MeetingMatch match;
  if (const Json* list = field(json, "candidates")) {
    if (!list->is_array()) throw DecodeError("candidates is not a list");
    match.candidates.emplace();
    for (const auto& entry : *list) {
      if (!entry.is_object()) throw DecodeError("candidate is not an object");
      match.candidates->push_back({requiredText(entry, "event_id"), requiredText(entry, "title")});
    }
  }
  match.pick = optionalText(json, "pick");
  match.askUser = optionalBool(json, "ask_user");
  return match;
}

std::string iso8601(WallTime time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(time));
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  std::array<char, 32> text{};
  const auto length = std::strftime(text.data(), text.size(), "%Y-%m-%dT%H:%M:%SZ", &parts);
  return std::string(text.data(), length);
}

std::optional<WallTime> httpDate(const std::string& text) {
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // "EEE, dd MMM yyyy HH:mm:ss GMT": 29 characters, every position fixed.
  if (text.size() != 29 || text.compare(3, 2, ", ") != 0 || text[7] != ' ' || text[11] != ' ' ||
      text[16] != ' ' || text[19] != ':' || text[22] != ':' || text.compare(25, 4, " GMT") != 0) {
    return std::nullopt;
  }
  bool dayKnown = false;
  for (const char* day : kDays) dayKnown = dayKnown || text.compare(0, 3, day) == 0;
  if (!dayKnown) return std::nullopt;
  int month = -1;
  for (int i = 0; i < 12; ++i) {
    if (text.compare(8, 3, kMonths[static_cast<std::size_t>(i)]) == 0) month = i;
  }
  const auto number = [&](std::size_t at, std::size_t width) -> int {
    int value = 0;
    for (std::size_t i = at; i < at + width; ++i) {
      if (text[i] < '0' || text[i] > '9') return -1;
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  const int day = number(5, 2), year = number(12, 4), hour = number(17, 2),
            minute = number(20, 2), second = number(23, 2);
  if (month < 0 || day < 1 || day > 31 || year < 0 || hour > 23 || minute > 59 || second > 60 ||
      hour < 0 || minute < 0 || second < 0) {
    return std::nullopt;
  }
  std::tm parts{};
  parts.tm_year = year - 1900;
  parts.tm_mon = month;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  const std::time_t stamp = timegm(&parts);
  if (parts.tm_mday != day) return std::nullopt;  // 31 Feb and the like
  // The wall clock counts nanoseconds in 64 bits (about 1677 to 2262); a
  // server's year beyond that is no time we can hold.
  using std::chrono::seconds;
  using Clock = std::chrono::system_clock;
  constexpr auto kFirst = std::chrono::ceil<seconds>(Clock::time_point::min().time_since_epoch());
  constexpr auto kLast = std::chrono::floor<seconds>(Clock::time_point::max().time_since_epoch());
  if (stamp < kFirst.count() || stamp > kLast.count()) return std::nullopt;
  return Clock::from_time_t(stamp);
}

}  // namespace quorbel
