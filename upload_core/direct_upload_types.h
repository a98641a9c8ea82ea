#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <variant>

namespace quorbel::upload {

// How a direct upload run ended when it did not fail.
struct DirectUploadResult {
  // The server holds the recording.
  struct Delivered {
    bool deleteLocalCopy = false;
    std::string userMessageRu;
    bool operator==(const Delivered&) const = default;
  };
  // The direct upload is not offered for this file: use the single-file upload.
  struct FallbackLegacy {
    bool operator==(const FallbackLegacy&) const = default;
  };

  std::variant<Delivered, FallbackLegacy> value;

  static DirectUploadResult delivered(bool deleteLocalCopy, std::string userMessageRu = {});
  static DirectUploadResult fallbackLegacy();

  bool isDelivered() const { return std::holds_alternative<Delivered>(value); }
  bool operator==(const DirectUploadResult&) const = default;
};

// Why a direct upload stopped: a refusal for good (terminal) or a failed try.
class DirectUploadError : public std::exception {
 public:
  DirectUploadError(std::string code, std::string messageRu, std::int64_t status, bool terminal);

  const std::string& code() const { return code_; }
  const std::string& messageRu() const { return messageRu_; }
  std::int64_t status() const { return status_; }
  bool terminal() const { return terminal_; }

  // "отправка остановлена: <code> (<status>)"
  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

  bool operator==(const DirectUploadError& other) const;

 private:
  std::string code_;
  std::string messageRu_;
  std::int64_t status_;
  bool terminal_;
  std::string description_;
};

}  // namespace quorbel::upload
