#pragma once

#include <exception>
#include <string>

#include "upload_core/text_prefix.h"

namespace quorbel {

// A call to our servers that did not end in a 2xx reply.
class ApiError : public std::exception {
 public:
  // The body of an `ApiError` with status 0.
  static constexpr const char* noHttpBody = "нет HTTP-ответа";

  ApiError(int status, std::string body);

  // The HTTP status; 0 when the reply was not an HTTP response.
  int status() const { return status_; }
  // The reply body as UTF-8 text; empty when it was not valid UTF-8.
  const std::string& body() const { return body_; }
  // "HTTP <status>: <first 200 characters of the body>".
  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  int status_;
  std::string body_;
  std::string description_;
};

// The first `count` Unicode scalars of UTF-8 `text` (fewer when it is shorter).
std::string prefixScalars(const std::string& text, std::size_t count);
// The first `count` user-perceived characters: how the texts people read
// (an error's description, a reason in a report) are cut.
using upload::prefixCharacters;

}  // namespace quorbel
