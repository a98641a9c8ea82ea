#include "platform/defaults/user_defaults.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <iostream>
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

// Text as valid UTF-8: every byte that starts no well-formed sequence
// becomes U+FFFD. A stored string the file writer could not encode would
// otherwise stop every later save of every key.
std::string validUtf8(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
      cp = c & 0x1Fu;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      cp = c & 0x0Fu;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      cp = c & 0x07u;
    }
    bool ok = n > 0 && i + n < text.size();
    for (std::size_t k = 1; ok && k <= n; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3Fu);
    }
    ok = ok && !((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
                 (cp >= 0xD800 && cp <= 0xDFFF));
    if (!ok) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(text, i, n + 1);
    i += n + 1;
  }
  return out;
}

// The same for every string inside a value, dictionary keys included.
UserDefaults::Value validUtf8(const UserDefaults::Value& v) {
  if (v.is_string()) return validUtf8(v.get<std::string>());
  if (v.is_array()) {
    UserDefaults::Value out = UserDefaults::Value::array();
    for (const auto& item : v) out.push_back(validUtf8(item));
    return out;
  }
  if (v.is_object()) {
    UserDefaults::Value out = UserDefaults::Value::object();
    for (auto it = v.begin(); it != v.end(); ++it) out[validUtf8(it.key())] = validUtf8(it.value());
    return out;
  }
  return v;
}

void complain(const std::string& key, const char* what) {
  std::cerr << "defaults: значение «" << validUtf8(key) << "» не сохранено: " << what << "\n";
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
  if (!std::isfinite(value)) {
    complain(key, "NaN или бесконечность");
    return;
  }
  write(key, Value(value));
}
void UserDefaults::setString(const std::string& key, const std::string& value) {
  write(key, Value(validUtf8(value)));
}
void UserDefaults::setData(const std::string& key, const Data& value) {
  write(key, dataValue(value));
}

void UserDefaults::setValue(const std::string& key, const Value& value) {
  try {
    requireStorable(value);
  } catch (const std::invalid_argument&) {
    complain(key, "такой вид значения не хранится");
    return;
  }
  write(key, validUtf8(value));
}

void UserDefaults::setValues(const std::map<std::string, Value>& values) {
  std::map<std::string, Value> valid;
  for (const auto& [key, value] : values) {
    try {
      requireStorable(value);
    } catch (const std::invalid_argument&) {
      complain(key, "такой вид значения не хранится");
      return;
    }
    valid.emplace(key, validUtf8(value));
  }
  try {
    storeAll(valid);
  } catch (const std::exception& error) {
    complain(valid.empty() ? std::string() : valid.begin()->first, error.what());
    return;
  }
  for (const auto& [key, value] : valid) notify(key);
}

void UserDefaults::storeAll(const std::map<std::string, Value>& values) {
  for (const auto& [key, value] : values) store(key, value);
}

void UserDefaults::remove(const std::string& key) { write(key, std::nullopt); }

void UserDefaults::write(const std::string& key, std::optional<Value> value) {
  // A setter never throws to its caller: a backend that fails keeps what it
  // had and says so.
  try {
    store(key, value);
  } catch (const std::exception& error) {
    complain(key, error.what());
    return;
  }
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
