#pragma once

#include <exception>
#include <optional>
#include <utility>

namespace quorbel {

// The result of work that ran elsewhere: a value, or the exception it threw.
template <class T>
class Outcome {
 public:
  static Outcome success(T value) { return Outcome(std::move(value), nullptr); }
  static Outcome failure(std::exception_ptr error) { return Outcome(std::nullopt, error); }
  template <class Error>
  static Outcome failure(Error error) {
    return failure(std::make_exception_ptr(std::move(error)));
  }
  // Runs `work`, keeping what it returns or throws.
  template <class Work>
  static Outcome capture(Work&& work) {
    try {
      return success(std::forward<Work>(work)());
    } catch (...) {
      return failure(std::current_exception());
    }
  }

  bool ok() const { return error_ == nullptr; }
  std::exception_ptr error() const { return error_; }
  // The value, or the stored exception rethrown.
  const T& get() const {
    if (error_) std::rethrow_exception(error_);
    return *value_;
  }

 private:
  Outcome(std::optional<T> value, std::exception_ptr error)
      : value_(std::move(value)), error_(error) {}
  std::optional<T> value_;
  std::exception_ptr error_;
};

template <>
class Outcome<void> {
 public:
  static Outcome success() { return Outcome(nullptr); }
  static Outcome failure(std::exception_ptr error) { return Outcome(error); }
  template <class Error>
  static Outcome failure(Error error) {
    return failure(std::make_exception_ptr(std::move(error)));
  }
  template <class Work>
  static Outcome capture(Work&& work) {
    try {
      std::forward<Work>(work)();
      return success();
    } catch (...) {
      return failure(std::current_exception());
    }
  }

  bool ok() const { return error_ == nullptr; }
  std::exception_ptr error() const { return error_; }
  void get() const {
    if (error_) std::rethrow_exception(error_);
  }

 private:
  explicit Outcome(std::exception_ptr error) : error_(error) {}
  std::exception_ptr error_;
};

}  // namespace quorbel
