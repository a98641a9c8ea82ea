// Drives a whole direct upload with the ingest service's replies taken from
// the input, every other port scripted. Whatever the server says, the run
// ends (delivered, back to the single-file upload, or a DirectUploadError),
// never sends a byte outside the file, never loops without end, and leaves a
// journal that reads back as it was written.
//
// Input: records separated by 0x1E. The first is the set-up:
//   "<file size> <part statuses, comma-separated> <journal record JSON>"
// every later one is the next ingest reply, "<HTTP status> <body>"; a record
// whose status does not read, and every call past the last record, gets no
// reply at all.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "upload_core/direct_upload_run.h"

using namespace quorbel::upload;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

struct DigestFailure {};

std::vector<std::string_view> records(std::string_view input) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto end = input.find('\x1E');
    out.push_back(input.substr(0, end));
    if (end == std::string_view::npos) return out;
    input.remove_prefix(end + 1);
  }
}

// The next space-separated word of `text`, taken off its front.
std::string_view word(std::string_view& text) {
  const auto end = text.find(' ');
  const std::string_view out = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  return out;
}

std::optional<std::int64_t> number(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The sidecar the journal lives in, as JSON text.
struct Sidecar {
  std::mutex mutex;
  std::optional<std::string> text;
};

}  // namespace

// The run starts a digest thread and up to three part senders per grant:
// small stacks keep their set-up (and the sanitizers' shadow of them) cheap.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 256 * 1024);
  pthread_setattr_default_np(&attributes);
  pthread_attr_destroy(&attributes);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto script = records(std::string_view(reinterpret_cast<const char*>(data), size));
  std::string_view setup = script.front();
  const std::int64_t fileSize = std::clamp<std::int64_t>(number(word(setup)).value_or(0), 0, std::int64_t{1} << 40);
  std::vector<std::int64_t> partStatuses;
  for (std::string_view list = word(setup); !list.empty();) {
    const auto end = list.find(',');
    partStatuses.push_back(number(list.substr(0, end)).value_or(0));
    list.remove_prefix(end == std::string_view::npos ? list.size() : end + 1);
  }
  if (partStatuses.empty()) partStatuses.push_back(200);

  Sidecar sidecar;
  if (!setup.empty()) {
    const auto json = nlohmann::json::parse(setup, nullptr, false);
    if (!json.is_discarded()) {
      if (auto record = UploadJournalRecord::fromJson(json)) sidecar.text = record->toJson().dump();
    }
  }
  const bool startedDelivered = sidecar.text && nlohmann::json::parse(*sidecar.text).value("delivered", false);
  UploadJournalStore journal(
      [&sidecar] {
        std::lock_guard lock(sidecar.mutex);
        if (!sidecar.text) return JournalRead::absent();
        const auto record = UploadJournalRecord::fromJson(nlohmann::json::parse(*sidecar.text));
        check(record.has_value());
        return JournalRead::found(*record);
      },
      [&sidecar](const UploadJournalRecord& record, JournalWrite) {
        // What is written must read back as it is.
        const std::string text = record.toJson().dump();
        check(UploadJournalRecord::fromJson(nlohmann::json::parse(text)) == record);
        std::lock_guard lock(sidecar.mutex);
        sidecar.text = text;
        return true;
      });

  std::size_t nextReply = 1;
  std::atomic<std::int64_t> clock{1'700'000'000};
  std::atomic<int> ingestCalls{0};
  std::atomic<int> putCalls{0};
  std::mutex attemptsMutex;
  std::map<std::int64_t, std::int64_t> attempts;

  auto reply = [&]() -> IngestResponse {
    // A run that keeps asking is a run that never ends.
    check(++ingestCalls < 5000);
    if (nextReply >= script.size()) return {};
    std::string_view record = script[nextReply++];
    const auto status = number(word(record));
    if (!status || *status <= 0) return {};
    return IngestResponse::read(*status, std::string(record));
  };

  DirectUploadPorts ports;
  ports.grant = [&](std::int64_t size, const std::string& objectKey, const std::string& uploadId) {
    check(size == fileSize);
    check(objectKey.empty() == uploadId.empty());
    return reply();
  };
  ports.complete = [&](const std::string& objectKey, const std::string& uploadId, const std::string& sha256,
                       std::int64_t size) {
    check(size == fileSize);
    check(!objectKey.empty() && !uploadId.empty());
    check(!sha256.empty());
    return reply();
  };
  ports.parts.putPart = [&](const GrantPart& part, std::int64_t offset) -> std::int64_t {
    check(++putCalls < 100000);
    // Never a byte outside the file.
    check(part.part >= 1 && part.size >= 0 && offset >= 0);
    check(offset <= fileSize && part.size <= fileSize - offset);
    std::int64_t attempt = 0;
    {
      std::lock_guard lock(attemptsMutex);
      attempt = attempts[part.part]++;
    }
    const auto index = static_cast<std::uint64_t>(part.part) * 7 + static_cast<std::uint64_t>(attempt);
    return partStatuses[index % partStatuses.size()];
  };
  ports.parts.sleep = [&](std::int64_t seconds) {
    if (seconds > 0) clock += std::min<std::int64_t>(seconds, 86'400);
  };
  ports.parts.onPartSent = [&](std::int64_t part, std::int64_t) { return journal.notePart(part); };
  const bool digestFails = partStatuses.front() == 999;
  ports.sha256 = [digestFails](std::stop_token) -> std::string {
    if (digestFails) throw DigestFailure{};
    return std::string(64, 'a');
  };
  ports.fileSize = [fileSize] { return std::optional<std::int64_t>(fileSize); };
  ports.sleep = ports.parts.sleep;
  ports.now = [&] { return clock.load(); };
  ports.onDefect = [](const std::string& text) { check(!text.empty()); };

  try {
    const DirectUploadResult result = runDirectUpload(fileSize, journal, ports);
    if (result.isDelivered()) {
      // A delivery is remembered, so that the file is never sent twice.
      const auto record = journal.read();
      check(record && record->delivered);
      check(startedDelivered || ingestCalls > 0);
    }
  } catch (const DirectUploadError& error) {
    check(!error.code().empty());
    if (error.terminal()) {
      const auto record = journal.read();
      check(record && record->rejected == error.code());
    }
  } catch (const DigestFailure&) {
    check(digestFails);
  }
  return 0;
}
