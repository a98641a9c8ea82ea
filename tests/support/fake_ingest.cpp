#include "tests/support/fake_ingest.h"

#include <fcntl.h>
#include <httplib.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>

#include "tests/support/body_limit.h"
#include "upload_core/sha256_stream.h"

namespace quorbel::test {

namespace fs = std::filesystem;

std::string IngestRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (::strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return {};
}

bool IngestRequest::hasHeader(const std::string& name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& kv) {
    return ::strcasecmp(kv.first.c_str(), name.c_str()) == 0;
  });
}

namespace {

IngestRequest recordOf(const std::string& kind, const httplib::Request& req) {
  IngestRequest r;
  r.kind = kind;
  r.method = req.method;
  r.path = req.path;
  for (const auto& [key, value] : req.headers) r.headers.emplace_back(key, value);
  return r;
}

// A refusal before the body is read: the rest of the request is still on
// the connection, so the connection ends with the answer.
void refuse(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_header("Connection", "close");
  res.set_content(body, "application/json");
}

void send(httplib::Response& res, int status, const std::string& body, bool drop) {
  res.status = status;
  if (drop) {
    // Promise a body and stop short of it: the client sees a cut connection.
    res.set_content_provider(body.size() + 1024, "application/json",
                             [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
    return;
  }
  res.set_content(body, status >= 200 && status <= 299 ? "application/json" : "text/plain");
}

// 128 random bits in hex, for addresses nobody else can guess.
std::string randomHex() {
  std::random_device random;
  std::string out;
  for (int i = 0; i < 4; ++i) {
    char word[9];
    std::snprintf(word, sizeof word, "%08x", random());
    out += word;
  }
  return out;
}

// The server's pool of connection workers, counting the connections handed
// to it that are not yet served to their end.
class CountingPool final : public httplib::TaskQueue {
 public:
  CountingPool(std::size_t threads, std::function<void(int)> change)
      : pool_(threads), change_(std::move(change)) {}
  void enqueue(std::function<void()> fn) override {
    change_(+1);
    pool_.enqueue([this, fn = std::move(fn)] {
      struct Done {
        CountingPool* self;
        ~Done() { self->change_(-1); }
      } done{this};
      fn();
    });
  }
  void shutdown() override { pool_.shutdown(); }

 private:
  httplib::ThreadPool pool_;
  std::function<void(int)> change_;
};

// Reads the request body to its end, handing it on in large blocks.
bool drain(const httplib::ContentReader& reader, std::ofstream* out, std::int64_t& bytes) {
  std::string buffer;
  buffer.reserve(1 << 20);
  const bool ok = reader([&](const char* data, std::size_t length) {
    bytes += static_cast<std::int64_t>(length);
    if (out != nullptr) {
      buffer.append(data, length);
      if (buffer.size() >= (1 << 20)) {
        out->write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        buffer.clear();
      }
    }
    return true;
  });
  if (out != nullptr && !buffer.empty()) {
    out->write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
  }
  return ok && (out == nullptr || static_cast<bool>(*out));
}

// Feeds a whole file to the stream, 1 MiB at a time.
bool feed(upload::Sha256Stream& stream, const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::vector<char> chunk(1 << 20);
  bool ok = true;
  try {
    for (;;) {
      const ssize_t got = ::read(fd, chunk.data(), chunk.size());
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        ok = got == 0;
        break;
      }
      stream.update(chunk.data(), static_cast<std::size_t>(got));
    }
  } catch (const std::exception&) {
    ok = false;
  }
  ::close(fd);
  return ok;
}

// Joins the pieces into one file, in the kernel where it can.
bool join(const std::vector<fs::path>& pieces, const fs::path& target) {
  const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) return false;
  bool ok = true;
  for (const auto& piece : pieces) {
    const int in = ::open(piece.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
      ok = false;
      break;
    }
    for (;;) {
      ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL)) {
        char buffer[1 << 16];
        n = ::read(in, buffer, sizeof buffer);
        if (n > 0 && ::write(out, buffer, static_cast<std::size_t>(n)) != n) n = -1;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = ok && n == 0;
        break;
      }
    }
    ::close(in);
    if (!ok) break;
  }
  if (::close(out) != 0) ok = false;
  if (!ok) ::unlink(target.c_str());
  return ok;
}

}  // namespace

FakeIngest::FakeIngest(fs::path storeDir, Options options)
    : dir_(std::move(storeDir)), options_(options), server_(std::make_unique<httplib::Server>()) {
  fs::create_directories(dir_);
  server_->new_task_queue = [this] {
    return new CountingPool(CPPHTTPLIB_THREAD_POOL_COUNT, [this](int change) {
      {
        std::lock_guard lock(mutex_);
        connectionsOpen_ = static_cast<std::size_t>(static_cast<long>(connectionsOpen_) + change);
      }
      changed_.notify_all();
    });
  };

  auto json = [this](const std::string& kind) {
    return [this, kind](const httplib::Request& req, httplib::Response& res,
                        const httplib::ContentReader& reader) {
      IngestRequest request = recordOf(kind, req);
      if (!tokenAccepted(request)) {
        log(request);
        return refuse(res, 401, R"({"error":{"code":"unauthorized"}})");
      }
      if (req.is_multipart_form_data()) {
        // The single-file upload: only its size is kept.
        reader([](const httplib::MultipartFormData&) { return true; },
               [&](const char*, std::size_t length) {
                 request.bodyBytes += static_cast<std::int64_t>(length);
                 return true;
               });
      } else {
        reader([&](const char* data, std::size_t length) {
          request.body.append(data, length);
          return true;
        });
        request.bodyBytes = static_cast<std::int64_t>(request.body.size());
      }
      log(request);
      const auto reply = scripted(request);
      if (reply) waitIfHeld(*reply);
      if (reply && reply->status) return send(res, *reply->status, reply->body, reply->dropConnection);
      Answer answer{200, "{}", false};
      if (kind == "grant") answer = grant(request);
      if (kind == "complete") answer = complete(request);
      if (reply && reply->holdAfterAnswer) waitIfHeld(IngestReply{.hold = true});
      send(res, answer.status, answer.body, reply && reply->dropConnection);
    };
  };
  server_->Post("/ingest/uploads/grant", json("grant"));
  server_->Post("/ingest/uploads/complete", json("complete"));
  server_->Post("/ingest/uploads/file", json("file"));
  // The same service at the root, for a client whose base may not have a
  // path (the application's configured bases are bare).
  server_->Post("/uploads/grant", json("grant"));
  server_->Post("/uploads/complete", json("complete"));
  server_->Post("/uploads/file", json("file"));

  server_->Put(R"(/parts/([^/]+)/(\d+))", [this](const httplib::Request& req,
                                                 httplib::Response& res,
                                                 const httplib::ContentReader& reader) {
    IngestRequest request = recordOf("part", req);
    request.uploadId = req.matches[1];
    request.part = std::stoll(req.matches[2]);
    if (!partSigned(request.uploadId, req.get_param_value("sig"))) {
      log(request);
      return refuse(res, 403, "signature does not match");
    }
    {
      std::lock_guard lock(mutex_);
      maxPartsInFlight_ = std::max(maxPartsInFlight_, ++partsInFlight_);
    }
    struct Leave {
      FakeIngest* self;
      ~Leave() {
        std::lock_guard lock(self->mutex_);
        --self->partsInFlight_;
        self->changed_.notify_all();
      }
    } leave{this};

    const auto reply = scripted(request);
    if (reply) waitIfHeld(*reply);  // before the body: the client stays mid-upload

    std::int64_t expected = -1;
    {
      std::lock_guard lock(mutex_);
      auto it = uploads_.find(request.uploadId);
      if (it != uploads_.end() && request.part >= 1 && request.part <= partCount(it->second)) {
        expected = partBytes(it->second, request.part);
      }
    }
    const fs::path target = partFile(request.uploadId, request.part);
    const fs::path temp = target.string() + ".tmp" + std::to_string(std::hash<std::thread::id>{}(
                                                         std::this_thread::get_id()));
    bool received = false;
    if (reply && reply->status) {
      received = drain(reader, nullptr, request.bodyBytes);
    } else if (expected >= 0) {
      std::ofstream out(temp, std::ios::binary | std::ios::trunc);
      received = drain(reader, &out, request.bodyBytes);
    } else {
      received = drain(reader, nullptr, request.bodyBytes);
    }
    log(request);
    if (reply && reply->status) {
      fs::remove(temp);
      return send(res, *reply->status, reply->body, reply->dropConnection);
    }
    if (expected < 0) return send(res, 404, "no such upload", false);
    // A part counts only when every byte arrived.
    if (!received || request.bodyBytes != expected) {
      fs::remove(temp);
      return send(res, 400, "part size mismatch", reply && reply->dropConnection);
    }
    {
      // Under the lock: a completion links the part files and must see each
      // with the version its digest was taken of.
      std::lock_guard lock(mutex_);
      fs::rename(temp, target);
      noteStored(request.uploadId, request.part);
    }
    send(res, 200, "", reply && reply->dropConnection);
  });

  // Connections of a killed client must not keep the server from stopping.
  server_->set_keep_alive_timeout(1);
  // A plain sink for one whole file, to compare a single streamed PUT with.
  server_->Put(R"(/sink/([A-Za-z0-9_.-]+))", [this](const httplib::Request& req,
                                                   httplib::Response& res,
                                                   const httplib::ContentReader& reader) {
    IngestRequest request = recordOf("sink", req);
    const fs::path file = dir_ / ("sink-" + std::string(req.matches[1]));
    bool tooLong = false;
    {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      const bool ok = reader([&](const char* data, std::size_t length) {
        request.bodyBytes += static_cast<std::int64_t>(length);
        if (request.bodyBytes > options_.sinkLimit) {
          tooLong = true;
          return false;
        }
        out.write(data, static_cast<std::streamsize>(length));
        return static_cast<bool>(out);
      });
      log(request);
      if (ok && !tooLong && out.flush()) return send(res, 200, "", false);
    }
    fs::remove(file);
    refuse(res, tooLong ? 413 : 400, "");
  });

  // Every body is judged by its told length before it is read: a part by the
  // part size it was granted, a single-file upload by the largest queue a
  // recording can sit in, the sink by its own limit, JSON by far more than a
  // grant or a completion ever holds.
  limitRequestBodies(*server_, [this](const httplib::Request& req) -> std::uint64_t {
    const auto under = [&](const char* prefix) { return req.path.rfind(prefix, 0) == 0; };
    if (under("/parts/")) return static_cast<std::uint64_t>(std::max<std::int64_t>(options_.partSize, 0));
    if (under("/sink/")) return static_cast<std::uint64_t>(std::max<std::int64_t>(options_.sinkLimit, 0));
    if (req.path.ends_with("/uploads/file")) return kMaxFileBytes;
    return kMaxJsonBytes;
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake ingest could not bind");
  if (options_.checkDigest) hasher_ = std::thread([this] { hashParts(); });
  thread_ = std::thread([this] { server_->listen_after_bind(); });
}

FakeIngest::~FakeIngest() {
  releaseHeld();
  server_->stop();
  if (thread_.joinable()) thread_.join();
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  partStored_.notify_all();
  changed_.notify_all();
  if (hasher_.joinable()) hasher_.join();
}

void FakeIngest::restartDigest(Upload& upload) {
  upload.hashing = std::make_shared<upload::Sha256Stream>();
  upload.hashedThrough = 0;
  upload.digest.reset();
  upload.hashFailed = false;
  ++upload.hashEpoch;
}

// Called with the lock held.
void FakeIngest::noteStored(const std::string& uploadId, std::int64_t part) {
  Upload& upload = uploads_[uploadId];
  upload.stored.insert(part);
  ++upload.versions[part];
  // A part the digest already took may hold other bytes now.
  if (upload.hashing && (part <= upload.hashedThrough || upload.hashFailed)) restartDigest(upload);
  partStored_.notify_all();
}

void FakeIngest::hashParts() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stopping_) return;
    Upload* next = nullptr;
    for (auto& [id, upload] : uploads_) {
      if (!upload.hashBusy && !upload.hashFailed && !upload.digest && upload.hashing &&
          upload.stored.count(upload.hashedThrough + 1) != 0) {
        next = &upload;
        break;
      }
    }
    if (next == nullptr) {
      partStored_.wait(lock);
      continue;
    }
    // Map nodes never move and uploads are never erased: the pointer stays good.
    Upload& upload = *next;
    const std::int64_t part = upload.hashedThrough + 1;
    const std::uint64_t epoch = upload.hashEpoch;
    const std::uint64_t version = upload.versions[part];
    const auto stream = upload.hashing;
    const fs::path file = partFile(upload.uploadId, part);
    upload.hashBusy = true;
    lock.unlock();
    const bool ok = feed(*stream, file);
    lock.lock();
    upload.hashBusy = false;
    if (upload.hashEpoch != epoch) {
      // Started afresh meanwhile: this part belongs to the old digest.
    } else if (upload.versions[part] != version) {
      restartDigest(upload);  // stored again while it was being read
    } else if (!ok) {
      upload.hashFailed = true;
    } else {
      upload.hashedThrough = part;
      if (part == partCount(upload)) upload.digest = stream->digest();
    }
    changed_.notify_all();
  }
}

bool FakeIngest::tokenAccepted(const IngestRequest& request) const {
  if (!options_.acceptToken) return true;
  const std::string header = request.header("Authorization");
  const std::string prefix = "Bearer ";
  return header.rfind(prefix, 0) == 0 && options_.acceptToken(header.substr(prefix.size()));
}

bool FakeIngest::partSigned(const std::string& uploadId, const std::string& signature) const {
  if (!options_.acceptToken) return true;
  std::lock_guard lock(mutex_);
  const auto it = uploads_.find(uploadId);
  return it != uploads_.end() && !signature.empty() && signature == it->second.partSecret;
}

std::string FakeIngest::rootUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }
std::string FakeIngest::baseUrl() const { return rootUrl() + "/ingest"; }

void FakeIngest::script(const std::string& kind, Script script) {
  std::lock_guard lock(mutex_);
  scripts_[kind] = std::move(script);
}

void FakeIngest::scriptNext(const std::string& kind, std::vector<IngestReply> replies) {
  std::lock_guard lock(mutex_);
  auto& queue = queued_[kind];
  queue.insert(queue.end(), replies.begin(), replies.end());
}

std::optional<IngestReply> FakeIngest::scripted(const IngestRequest& request) {
  Script script;
  {
    std::lock_guard lock(mutex_);
    auto& queue = queued_[request.kind];
    if (!queue.empty()) {
      IngestReply reply = queue.front();
      queue.erase(queue.begin());
      return reply;
    }
    if (auto it = scripts_.find(request.kind); it != scripts_.end()) script = it->second;
  }
  if (script) return script(request);
  return std::nullopt;
}

void FakeIngest::waitIfHeld(const IngestReply& reply) {
  if (reply.hold) {
    std::unique_lock lock(mutex_);
    ++heldNow_;
    changed_.notify_all();
    const auto epoch = releaseEpoch_;
    changed_.wait(lock, [&] { return releaseEpoch_ != epoch; });
    --heldNow_;
  }
  if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
}

bool FakeIngest::waitForHeld(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return heldNow_ >= count; });
}

void FakeIngest::releaseHeld() {
  {
    std::lock_guard lock(mutex_);
    ++releaseEpoch_;
  }
  changed_.notify_all();
}

bool FakeIngest::waitForPartsIdle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return partsInFlight_ == 0; });
}

bool FakeIngest::waitForConnectionsDone(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The system hands connections over in the order they came: once one made
  // now is answered, every earlier one has been handed to the pool.
  {
    httplib::Client probe("127.0.0.1", port_);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    probe.set_connection_timeout(std::max<std::chrono::milliseconds>(left, std::chrono::milliseconds(1)));
    probe.set_read_timeout(std::max<std::chrono::milliseconds>(left, std::chrono::milliseconds(1)));
    if (!probe.Get("/connections-probe")) return false;
  }
  std::unique_lock lock(mutex_);
  return changed_.wait_until(lock, deadline, [&] { return connectionsOpen_ == 0; });
}

std::int64_t FakeIngest::partCount(const Upload& upload) const {
  return (upload.size + upload.partSize - 1) / upload.partSize;
}

std::int64_t FakeIngest::partBytes(const Upload& upload, std::int64_t part) const {
  return std::min(upload.partSize, upload.size - (part - 1) * upload.partSize);
}

fs::path FakeIngest::partFile(const std::string& uploadId, std::int64_t part) const {
  return dir_ / (uploadId + "." + std::to_string(part) + ".part");
}

FakeIngest::Answer FakeIngest::grant(const IngestRequest& request) {
  const auto body = nlohmann::json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("size") || !body["size"].is_number_integer()) {
    return {400, "bad request"};
  }
  const std::int64_t size = body["size"].get<std::int64_t>();
  const std::string key = body.value("object_key", "");
  const std::string id = body.value("upload_id", "");

  std::lock_guard lock(mutex_);
  Upload* upload = nullptr;
  if (key.empty() && id.empty()) {
    const int n = nextId_++;
    Upload fresh;
    fresh.objectKey = "rec/obj-" + std::to_string(n);
    fresh.uploadId = "up-" + std::to_string(n);
    fresh.size = size;
    fresh.partSize = options_.partSize;
    if (options_.checkDigest) fresh.hashing = std::make_shared<upload::Sha256Stream>();
    if (options_.acceptToken) fresh.partSecret = randomHex();
    upload = &(uploads_[fresh.uploadId] = fresh);
  } else {
    auto it = uploads_.find(id);
    if (it == uploads_.end()) return {410, "upload gone"};
    if (it->second.objectKey != key || it->second.size != size) return {400, "bad object key"};
    upload = &it->second;
    if (upload->completed) return {409, "already accepted"};
  }

  nlohmann::json parts = nlohmann::json::array();
  nlohmann::json done = nlohmann::json::array();
  for (std::int64_t n = 1; n <= partCount(*upload); ++n) {
    const std::int64_t bytes = partBytes(*upload, n);
    if (upload->stored.count(n) != 0) {
      done.push_back({{"part", n}, {"size", bytes}});
    } else {
      parts.push_back({{"part", n},
                       {"size", bytes},
                       {"url", rootUrl() + "/parts/" + upload->uploadId + "/" +
                                   std::to_string(n) + "?sig=" +
                                   (options_.acceptToken ? upload->partSecret
                                                         : "s" + std::to_string(nextId_))}});
    }
  }
  nlohmann::json reply{{"object_key", upload->objectKey},
                       {"upload_id", upload->uploadId},
                       {"part_size", upload->partSize},
                       {"parts", parts},
                       {"done", done}};
  if (options_.expiresInSec > 0) reply["expires_in_sec"] = options_.expiresInSec;
  return {200, reply.dump()};
}

FakeIngest::Answer FakeIngest::complete(const IngestRequest& request) {
  const auto body = nlohmann::json::parse(request.body, nullptr, false);
  if (!body.is_object()) return {400, "bad request"};
  const std::string key = body.value("object_key", "");
  const std::string id = body.value("upload_id", "");
  const std::string sha = body.value("sha256", "");
  const std::int64_t size = body.value("size", std::int64_t{-1});
  if (sha.empty()) return {400, "checksum required"};

  std::unique_lock lock(mutex_);
  auto it = uploads_.find(id);
  if (it == uploads_.end() || it->second.objectKey != key) return {409, "object not found"};
  Upload& upload = it->second;
  for (std::int64_t n = 1; n <= partCount(upload); ++n) {
    if (upload.stored.count(n) == 0) return {409, "upload incomplete"};
  }
  // A repeated completion answers as the first did and leaves the object be.
  if (upload.completed) {
    if (auto done = objects_.find(key); done != objects_.end()) {
      if (done->second.digest != sha || done->second.size != size) return {400, "checksum mismatch"};
      return {201, nlohmann::json{{"object_key", key}}.dump()};
    }
  }
  // The running digest catches up with the last parts.
  if (options_.checkDigest) {
    changed_.wait(lock, [&] { return upload.digest || upload.hashFailed || stopping_; });
    if (!upload.digest) return {500, "assembly failed"};
  }

  Object object;
  object.file = dir_ / (upload.uploadId + ".object");
  std::int64_t bytes = 0;
  bool linked = true;
  for (std::int64_t n = 1; n <= partCount(upload); ++n) {
    const fs::path piece = dir_ / (upload.uploadId + ".object." + std::to_string(n));
    std::error_code ec;
    fs::remove(piece, ec);
    fs::create_hard_link(partFile(id, n), piece, ec);
    object.pieces.push_back(piece);
    if (ec) {
      linked = false;
      break;
    }
    bytes += static_cast<std::int64_t>(fs::file_size(piece, ec));
  }
  auto dropPieces = [&] {
    std::error_code ec;
    for (const auto& piece : object.pieces) fs::remove(piece, ec);
  };
  if (!linked) {
    dropPieces();
    return {500, "assembly failed"};
  }
  if (bytes != size || (options_.checkDigest && *upload.digest != sha) || size != upload.size) {
    dropPieces();
    return {400, "checksum mismatch"};
  }
  upload.completed = true;
  object.digest = sha;
  object.size = size;
  std::error_code ec;
  fs::remove(object.file, ec);
  objects_[key] = std::move(object);
  return {201, nlohmann::json{{"object_key", key}}.dump()};
}

std::vector<std::string> FakeIngest::objectKeys() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> keys;
  for (const auto& [key, file] : objects_) keys.push_back(key);
  return keys;
}

void FakeIngest::log(const IngestRequest& request) {
  std::lock_guard lock(mutex_);
  log_.push_back(request);
}

std::vector<IngestRequest> FakeIngest::requests(const std::string& kind) const {
  std::lock_guard lock(mutex_);
  std::vector<IngestRequest> out;
  std::copy_if(log_.begin(), log_.end(), std::back_inserter(out),
               [&](const IngestRequest& r) { return kind.empty() || r.kind == kind; });
  return out;
}

std::size_t FakeIngest::maxPartsInFlight() const {
  std::lock_guard lock(mutex_);
  return maxPartsInFlight_;
}

std::set<std::int64_t> FakeIngest::storedParts(const std::string& uploadId) const {
  std::lock_guard lock(mutex_);
  auto it = uploads_.find(uploadId);
  return it == uploads_.end() ? std::set<std::int64_t>{} : it->second.stored;
}

std::optional<fs::path> FakeIngest::objectFile(const std::string& objectKey) const {
  std::lock_guard lock(mutex_);
  auto it = objects_.find(objectKey);
  if (it == objects_.end()) return std::nullopt;
  Object& object = it->second;
  if (!object.assembled) {
    if (!join(object.pieces, object.file)) return std::nullopt;
    object.assembled = true;
  }
  return object.file;
}

void FakeIngest::clearLog() {
  std::lock_guard lock(mutex_);
  log_.clear();
  maxPartsInFlight_ = partsInFlight_;
}

}  // namespace quorbel::test
