#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "upload_core/http_session.h"

namespace quorbel::upload {

// One part still to send, at the address the grant named for it.
struct GrantPart {
  std::int64_t part = 0;  // 1-based
  std::int64_t size = 0;
  std::string url;

  bool operator==(const GrantPart&) const = default;
};

// One part the storage already holds.
struct GrantDonePart {
  std::int64_t part = 0;
  std::int64_t size = 0;

  bool operator==(const GrantDonePart&) const = default;
};

struct UploadGrant {
  std::string objectKey;
  std::string uploadId;
  std::int64_t partSize = 0;
  std::vector<GrantPart> parts;
  std::vector<GrantDonePart> done;
  std::int64_t expiresInSec = 0;

  bool operator==(const UploadGrant&) const = default;

  // Nothing when a required key is missing, a value has the wrong JSON type,
  // or a part address is not one we may send to.
  static std::optional<UploadGrant> fromJson(const nlohmann::json& json);
};

struct IngestResponse {
  std::int64_t status = 0;  // 0: no HTTP reply arrived
  std::string error;        // body of a reply outside 2xx, as UTF-8 text
  std::optional<UploadGrant> grant;

  bool operator==(const IngestResponse&) const = default;

  // What an HTTP reply of `status` with `body` says: the grant of a 2xx
  // reply, the body of any other as its error when it is UTF-8.
  static IngestResponse read(std::int64_t status, std::string body);
};

// The direct-upload protocol of the ingest service. Never throws, never
// retries: every outcome comes back as a value for the decision machine.
// Once `stop` is requested its transfers end early, without an HTTP reply.
class IngestClient {
 public:
  static constexpr double partTimeoutSec = 120.0;

  IngestClient(std::shared_ptr<HttpSession> session, std::string base, std::string clientVersion,
               std::stop_token stop = {});

  IngestResponse grantUpload(std::int64_t size, const std::string& objectKey,
                             const std::string& uploadId, const std::string& uploadToken) const;
  IngestResponse completeUpload(const std::string& objectKey, const std::string& uploadId,
                                const std::string& sha256, std::int64_t size,
                                const std::string& uploadToken) const;
  // PUTs `bodyFile`, which must hold exactly `size` bytes, to a part address.
  // Sends no header of its own. Returns the HTTP status, or 0 when nothing
  // was sent or no HTTP reply came.
  std::int64_t putPart(const std::string& url, const std::filesystem::path& bodyFile,
                       std::int64_t size, double timeoutSec) const;

  const std::string& base() const { return base_; }
  const std::string& clientVersion() const { return clientVersion_; }

 private:
  IngestResponse post(const std::string& path, const std::string& uploadToken,
                      const nlohmann::json& body) const;

  std::shared_ptr<HttpSession> session_;
  std::string base_;
  std::string clientVersion_;
  std::stop_token stop_;
};

}  // namespace quorbel::upload
