#pragma once

#include <exception>
#include <string>

namespace quorbel {

// Why a capture graph or its file could not be brought up.
class CaptureError : public std::exception {
 public:
  enum class Case {
    tapCreateFailed,
    noDefaultOutput,
    aggregateCreateFailed,
    writerCreateFailed,
    ioProcCreateFailed,
    deviceStartFailed,
  };

  explicit CaptureError(Case which) : which_(which) {}

  Case which() const { return which_; }
  const char* what() const noexcept override { return description(which_); }
  bool operator==(const CaptureError& other) const { return which_ == other.which_; }

  static const char* description(Case which) noexcept;

 private:
  Case which_;
};

}  // namespace quorbel
