#include "platform/defaults/user_defaults.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <stdexcept>

namespace quorbel::platform {

namespace {

constexpr char kDataTag[] = "$data";
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64Encode(const Data& bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t chunk = std::uint32_t{bytes[i]} << 16;
    if (i + 1 < bytes.size()) chunk |= std::uint32_t{bytes[i + 1]} << 8;
    if (i + 2 < bytes.size()) chunk |= bytes[i + 2];
    out += kAlphabet[(chunk >> 18) & 63];
    out += kAlphabet[(chunk >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(chunk >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[chunk & 63] : '=';
  }
  return out;
}

std::optional<Data> base64Decode(const std::string& text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::array<int, 256> index{};
  index.fill(-1);
  for (int i = 0; i < 64; ++i) index[static_cast<unsigned char>(kAlphabet[i])] = i;
  Data out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    std::uint32_t chunk = 0;
    int padding = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      if (c == '=' && i + 4 == text.size() && j >= 2) {
        ++padding;
        chunk <<= 6;
        continue;
      }
      const int v = index[static_cast<unsigned char>(c)];
      if (v < 0 || padding > 0) return std::nullopt;
      chunk = (chunk << 6) | static_cast<std::uint32_t>(v);
    }
    out.push_back(static_cast<std::uint8_t>(chunk >> 16));
    if (padding < 2) out.push_back(static_cast<std::uint8_t>(chunk >> 8));
    if (padding < 1) out.push_back(static_cast<std::uint8_t>(chunk));
  }
  return out;
}

bool isDataTag(const UserDefaults::Value& v) {
  return v.is_object() && v.size() == 1 && v.contains(kDataTag) && v[kDataTag].is_string();
}

// Only the kinds that defaults can hold; null has no place (absent is absent).
void requireStorable(const UserDefaults::Value& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::boolean:
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
    case nlohmann::json::value_t::string:
      return;
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
      for (const auto& item : v) requireStorable(item);
      return;
    default:
      throw std::invalid_argument("user defaults cannot store this kind of value");
  }
}

}  // namespace

UserDefaults::Subscription& UserDefaults::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    reset();
    cancel_ = std::move(other.cancel_);
    other.cancel_ = nullptr;
  }
  return *this;
}

void UserDefaults::Subscription::reset() {
  if (cancel_) {
    auto cancel = std::move(cancel_);
    cancel_ = nullptr;
    cancel();
  }
}

UserDefaults::Value UserDefaults::dataValue(const Data& bytes) {
  return Value{{kDataTag, base64Encode(bytes)}};
}

std::optional<Data> UserDefaults::dataFromValue(const Value& value) {
  if (!isDataTag(value)) return std::nullopt;
  return base64Decode(value[kDataTag].get<std::string>());
}

std::optional<UserDefaults::Value> UserDefaults::value(const std::string& key) const {
  return load(key);
}

bool UserDefaults::contains(const std::string& key) const { return load(key).has_value(); }

std::optional<bool> UserDefaults::boolFor(const std::string& key) const {
  auto v = load(key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<std::int64_t> UserDefaults::integerFor(const std::string& key) const {
  auto v = load(key);
  if (!v || !v->is_number_integer()) return std::nullopt;
  if (v->is_number_unsigned() &&
      v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    return std::nullopt;
  }
  return v->get<std::int64_t>();
}

std::optional<double> UserDefaults::doubleFor(const std::string& key) const {
  auto v = load(key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

std::optional<std::string> UserDefaults::stringFor(const std::string& key) const {
  auto v = load(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<Data> UserDefaults::dataFor(const std::string& key) const {
  auto v = load(key);
  if (!v) return std::nullopt;
  return dataFromValue(*v);
}

std::optional<UserDefaults::Value> UserDefaults::arrayFor(const std::string& key) const {
  auto v = load(key);
  if (!v || !v->is_array()) return std::nullopt;
  return v;
}

std::optional<UserDefaults::Value> UserDefaults::dictionaryFor(const std::string& key) const {
  auto v = load(key);
  if (!v || !v->is_object() || isDataTag(*v)) return std::nullopt;
  return v;
}

void UserDefaults::setBool(const std::string& key, bool value) { write(key, Value(value)); }
void UserDefaults::setInteger(const std::string& key, std::int64_t value) {
  write(key, Value(value));
}
void UserDefaults::setDouble(const std::string& key, double value) {
  if (!std::isfinite(value)) throw std::invalid_argument("user defaults cannot store NaN or infinity");
  write(key, Value(value));
}
void UserDefaults::setString(const std::string& key, const std::string& value) {
  write(key, Value(value));
}
void UserDefaults::setData(const std::string& key, const Data& value) {
  write(key, dataValue(value));
}

void UserDefaults::setValue(const std::string& key, const Value& value) {
  requireStorable(value);
  write(key, value);
}

void UserDefaults::remove(const std::string& key) { write(key, std::nullopt); }

void UserDefaults::write(const std::string& key, std::optional<Value> value) {
  store(key, value);
  notify(key);
}

UserDefaults::Subscription UserDefaults::observe(const std::string& key, Observer observer) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(observers_->mutex);
    id = observers_->next++;
    observers_->byId.emplace(id, std::make_pair(key, std::move(observer)));
  }
  std::weak_ptr<Observers> weak = observers_;
  return Subscription([weak, id] {
    if (auto observers = weak.lock()) {
      std::lock_guard lock(observers->mutex);
      observers->byId.erase(id);
    }
  });
}

void UserDefaults::notify(const std::string& key) {
  std::vector<Observer> toCall;
  {
    std::lock_guard lock(observers_->mutex);
    for (const auto& [id, entry] : observers_->byId) {
      if (entry.first.empty() || entry.first == key) toCall.push_back(entry.second);
    }
  }
  for (const auto& observer : toCall) observer(key);
}

}  // namespace quorbel::platform
