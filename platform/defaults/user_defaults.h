#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorbel::platform {

using Data = std::vector<std::uint8_t>;

// Typed user defaults: small settings and state that outlive the process.
//
// A value is a Boolean, an integer, a double, a string, data (raw bytes), an
// array or a dictionary; arrays and dictionaries hold the same kinds. Absent
// is distinct from every value, and each reader answers only for its own
// kind: a stored Boolean is not an integer, and an integer is not a string.
// The one widening is `doubleFor`, which also reads integers.
//
// Every change is announced to observers after it is made, outside any lock,
// on the thread that made it.
class UserDefaults {
 public:
  using Value = nlohmann::json;
  using Observer = std::function<void(const std::string& key)>;

  // Keeps an observer registered for as long as it lives.
  class Subscription {
   public:
    Subscription() = default;
    explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
    Subscription(Subscription&& other) noexcept : cancel_(std::move(other.cancel_)) {
      other.cancel_ = nullptr;
    }
    Subscription& operator=(Subscription&& other) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { reset(); }
    void reset();

   private:
    std::function<void()> cancel_;
  };

  virtual ~UserDefaults() = default;

  bool contains(const std::string& key) const;
  std::optional<bool> boolFor(const std::string& key) const;
  std::optional<std::int64_t> integerFor(const std::string& key) const;
  std::optional<double> doubleFor(const std::string& key) const;
  std::optional<std::string> stringFor(const std::string& key) const;
  std::optional<Data> dataFor(const std::string& key) const;
  std::optional<Value> arrayFor(const std::string& key) const;
  std::optional<Value> dictionaryFor(const std::string& key) const;
  // The stored value as it is, data included in its tagged form.
  std::optional<Value> value(const std::string& key) const;

  void setBool(const std::string& key, bool value);
  void setInteger(const std::string& key, std::int64_t value);
  void setDouble(const std::string& key, double value);
  // Setters never throw. Text that is not valid UTF-8 is stored with
  // replacement characters (U+FFFD) in place of the bad bytes; a value that
  // cannot be stored (NaN, infinity, null, other shapes) is refused with a
  // line on standard error and the key keeps what it held.
  void setString(const std::string& key, const std::string& value);
  void setData(const std::string& key, const Data& value);
  // Arrays and dictionaries; data inside them is written with `dataValue`.
  void setValue(const std::string& key, const Value& value);
  // Several values in one change: a backend that keeps a file writes them
  // together, so a crash leaves all of them or none. When one cannot be
  // stored, none is.
  void setValues(const std::map<std::string, Value>& values);
  void remove(const std::string& key);

  // `key` empty observes every key.
  Subscription observe(const std::string& key, Observer observer);

  // The tagged form data takes inside arrays and dictionaries.
  static Value dataValue(const Data& bytes);
  static std::optional<Data> dataFromValue(const Value& value);

 protected:
  // Backends keep the values; this class keeps types and observers.
  virtual std::optional<Value> load(const std::string& key) const = 0;
  virtual void store(const std::string& key, const std::optional<Value>& value) = 0;
  // Every value at once; one `store` after another unless a backend can do better.
  virtual void storeAll(const std::map<std::string, Value>& values);

 private:
  void write(const std::string& key, std::optional<Value> value);
  void notify(const std::string& key);

  struct Observers {
    std::mutex mutex;
    std::uint64_t next = 0;
    std::map<std::uint64_t, std::pair<std::string, Observer>> byId;
  };
  std::shared_ptr<Observers> observers_ = std::make_shared<Observers>();
};

}  // namespace quorbel::platform
