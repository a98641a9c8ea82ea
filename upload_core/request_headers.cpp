#include "upload_core/request_headers.h"

namespace quorbel::upload {

HeaderMap RequestHeaders::build(const std::string& clientVersion,
                                const std::optional<std::string>& bearer,
                                const std::optional<std::string>& contentType,
                                const HeaderMap& extra) {
  HeaderMap headers = extra;
  if (bearer) headers.insert_or_assign("Authorization", "Bearer " + *bearer);
  if (contentType) headers.insert_or_assign("Content-Type", *contentType);
  headers.insert_or_assign(versionField, clientVersion);
  return headers;
}

}  // namespace quorbel::upload
