#include "upload_core/direct_upload_types.h"

#include <utility>

namespace quorbel::upload {

DirectUploadResult DirectUploadResult::delivered(bool deleteLocalCopy, std::string userMessageRu) {
  return DirectUploadResult{Delivered{deleteLocalCopy, std::move(userMessageRu)}};
}

DirectUploadResult DirectUploadResult::fallbackLegacy() {
  return DirectUploadResult{FallbackLegacy{}};
}

DirectUploadError::DirectUploadError(std::string code, std::string messageRu, std::int64_t status,
                                     bool terminal)
    : code_(std::move(code)),
      messageRu_(std::move(messageRu)),
      status_(status),
      terminal_(terminal),
      description_("отправка остановлена: " + code_ + " (" + std::to_string(status_) + ")") {}

bool DirectUploadError::operator==(const DirectUploadError& other) const {
  return code_ == other.code_ && messageRu_ == other.messageRu_ && status_ == other.status_ &&
         terminal_ == other.terminal_;
}

}  // namespace quorbel::upload
