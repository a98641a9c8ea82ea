#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace quorbel::upload {
class Sha256Stream;
}

namespace quorbel::test {

// One request as the fake ingest service received it.
struct IngestRequest {
  std::string kind;  // "grant", "complete", "part", "file" (single-file upload) or "sink"
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;         // the JSON of grant and complete; empty for parts
  std::int64_t part = 0;    // with "part"
  std::string uploadId;     // with "part"
  std::int64_t bodyBytes = 0;

  std::string header(const std::string& name) const;
  bool hasHeader(const std::string& name) const;
};

// A scripted answer. Without a status the service answers as it would
// unscripted, after the delay or the hold.
struct IngestReply {
  std::optional<int> status;
  std::string body;
  std::chrono::milliseconds delay{0};
  bool dropConnection = false;
  bool hold = false;  // waits inside the server until releaseHeld()
  // Grant and complete: does the work (a complete assembles the object),
  // then waits until releaseHeld() before answering.
  bool holdAfterAnswer = false;
};

// An ingest service and object storage on 127.0.0.1. It grants part
// addresses that point back at itself, stores the parts it receives on disk
// (streamed, never whole in memory) and, like a store that checksums parts on
// receipt, feeds them in order to a running SHA-256 on a thread of its own
// while the upload goes on. A complete checks the object's size and digest
// (the digest unless told not to) and keeps the parts as they are then; the object's file is put together
// only when a test asks for it. Every request can be scripted. A PUT to
// "/sink/<name>" stores one whole body, for comparisons with a single upload.
class FakeIngest {
 public:
  // The longest bodies taken; longer ones are refused (413) before they are
  // read. A single-file upload is one recording, and none outgrows the
  // queue's 5 GiB; grants and completions are a few hundred bytes.
  static constexpr std::uint64_t kMaxFileBytes = std::uint64_t{5} << 30;
  static constexpr std::uint64_t kMaxJsonBytes = std::uint64_t{1} << 20;

  struct Options {
    std::int64_t partSize = 64 * 1024;
    std::int64_t expiresInSec = 0;
    // Off, a completion checks the parts and the size but takes the digest
    // on trust. For timing a client: a real store's checksum work never runs
    // on the client's machine, here it would take a core from it.
    bool checkDigest = true;
    // When set, the service is closed as a real one is: grant, complete and
    // the single-file upload need "Authorization: Bearer <token>" with a
    // token this accepts (401 otherwise, before any body is read), and each
    // part address carries a random secret of its upload, without which a
    // PUT is refused (403).
    std::function<bool(const std::string& token)> acceptToken;
    // The most one PUT to "/sink/<name>" may carry; a longer body is cut off
    // with 413 and nothing of it kept.
    std::int64_t sinkLimit = std::int64_t{2} << 30;
  };

  FakeIngest(std::filesystem::path storeDir, Options options);
  explicit FakeIngest(std::filesystem::path storeDir) : FakeIngest(std::move(storeDir), Options{}) {}
  ~FakeIngest();
  FakeIngest(const FakeIngest&) = delete;
  FakeIngest& operator=(const FakeIngest&) = delete;

  int port() const { return port_; }
  // The ingest base address: "http://127.0.0.1:<port>/ingest".
  std::string baseUrl() const;
  std::string rootUrl() const;

  using Script = std::function<std::optional<IngestReply>(const IngestRequest&)>;
  // Consulted for every request of that kind; nothing means "answer as usual".
  void script(const std::string& kind, Script script);
  // Answers the next requests of that kind in turn, then as usual.
  void scriptNext(const std::string& kind, std::vector<IngestReply> replies);

  bool waitForHeld(std::size_t count,
                   std::chrono::milliseconds limit = std::chrono::seconds(10));
  void releaseHeld();
  // Waits until no part upload is being received any more.
  bool waitForPartsIdle(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Waits until the service holds no connection at all, counting those the
  // system has accepted whose requests have not reached a handler yet: once
  // a client is killed, its last requests are then in the log and nothing
  // of it comes later. A live client's idle connection ends after a second.
  bool waitForConnectionsDone(std::chrono::milliseconds limit = std::chrono::seconds(30));

  std::vector<IngestRequest> requests(const std::string& kind = {}) const;
  std::size_t maxPartsInFlight() const;
  // Part numbers stored for an upload.
  std::set<std::int64_t> storedParts(const std::string& uploadId) const;
  // The assembled object of a completed upload.
  std::optional<std::filesystem::path> objectFile(const std::string& objectKey) const;
  // The keys of every assembled object, in key order.
  std::vector<std::string> objectKeys() const;
  void clearLog();

 private:
  struct Upload {
    std::string objectKey;
    std::string uploadId;
    std::string partSecret;  // in each part address, with `acceptToken`
    std::int64_t size = 0;
    std::int64_t partSize = 0;
    std::set<std::int64_t> stored;
    bool completed = false;
    // The running digest of parts 1..hashedThrough; started afresh (a new
    // epoch) whenever a part it already took is stored again.
    std::shared_ptr<upload::Sha256Stream> hashing;
    std::int64_t hashedThrough = 0;
    std::optional<std::string> digest;  // once every part is in
    std::map<std::int64_t, std::uint64_t> versions;  // bumped on every store of a part
    std::uint64_t hashEpoch = 0;
    bool hashBusy = false;
    bool hashFailed = false;
  };
  // A completed object: its parts as they were at the completion (links, so
  // that a later PUT of a part cannot change it), joined on first request.
  struct Object {
    std::vector<std::filesystem::path> pieces;
    std::filesystem::path file;
    bool assembled = false;
    std::string digest;
    std::int64_t size = 0;
  };
  struct Answer {
    int status = 200;
    std::string body;
    bool dropConnection = false;
  };

  std::optional<IngestReply> scripted(const IngestRequest& request);
  bool tokenAccepted(const IngestRequest& request) const;
  bool partSigned(const std::string& uploadId, const std::string& signature) const;
  void waitIfHeld(const IngestReply& reply);
  Answer grant(const IngestRequest& request);
  Answer complete(const IngestRequest& request);
  std::int64_t partCount(const Upload& upload) const;
  std::int64_t partBytes(const Upload& upload, std::int64_t part) const;
  std::filesystem::path partFile(const std::string& uploadId, std::int64_t part) const;
  void log(const IngestRequest& request);
  void noteStored(const std::string& uploadId, std::int64_t part);
  static void restartDigest(Upload& upload);
  void hashParts();

  std::filesystem::path dir_;
  Options options_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Script> scripts_;
  std::map<std::string, std::vector<IngestReply>> queued_;
  std::map<std::string, Upload> uploads_;  // by upload id
  mutable std::map<std::string, Object> objects_;
  std::vector<IngestRequest> log_;
  std::size_t heldNow_ = 0;
  std::uint64_t releaseEpoch_ = 0;
  std::size_t partsInFlight_ = 0;
  std::size_t connectionsOpen_ = 0;  // accepted and not yet closed by the server
  std::size_t maxPartsInFlight_ = 0;
  int nextId_ = 1;
  bool stopping_ = false;
  std::condition_variable partStored_;
  std::thread hasher_;
};

}  // namespace quorbel::test
