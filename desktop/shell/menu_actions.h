#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/workspace/reveal_file.h"
#include "upload_core/upload_journal_store.h"

namespace quorbel {

// The folder the damaged-recordings item shows: `broken` when it holds a
// recording, else the recordings folder itself (where in-place fallbacks
// lie, and where a folder that cannot be listed leads).
std::filesystem::path brokenRevealFolder(const std::filesystem::path& recordings);

// The most recently modified file of the queue (a date that cannot be read
// counts as the distant past; the first of equal dates wins).
std::optional<std::filesystem::path> newestRecording(const std::vector<std::filesystem::path>& queue);

void revealBroken(platform::FileReveal& reveal, const std::filesystem::path& recordings, int brokenCount);
void revealOutput(platform::FileReveal& reveal, const std::filesystem::path& recordings,
                  const std::vector<std::filesystem::path>& queue);
// A standing refusal's file when it still exists; otherwise the recordings
// folder. `file` absent: the refusal keeps no file, which shows the queue.
void revealRefused(platform::FileReveal& reveal, const std::filesystem::path& recordings,
                   const std::vector<std::filesystem::path>& queue,
                   const std::optional<std::string>& refusalCode,
                   const std::optional<std::filesystem::path>& file);

// What a manual resend needs from the store and the uploader.
struct ResendPorts {
  std::function<upload::ManualResend(const std::filesystem::path& url, std::int64_t now)> claim;
  std::function<void()> flushQueue;
};
// The outcome's name for the breadcrumb: "taken", "wait(60)", ...
std::string resendOutcomeText(const upload::ManualResend& outcome);
upload::ManualResend resendRecording(const std::filesystem::path& url, std::int64_t now,
                                     const ResendPorts& ports);

}  // namespace quorbel
