// The direct upload's ports for one recording, its digest and its title.
#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cerrno>

#include "desktop/capture/sidecar_file.h"
#include "desktop/services/loc.h"
#include "desktop/services/telemetry.h"
#include "desktop/services/text_separator.h"
#include "desktop/upload/part_slice.h"
#include "desktop/upload/uploader.h"
#include "desktop/upload/uploader_life.h"
#include "upload_core/sha256_stream.h"

namespace quorbel {

namespace fs = std::filesystem;
using upload::IngestClient;
using upload::IngestResponse;

namespace {

const char* sliceReason(PartSliceError::Kind kind) {
  switch (kind) {
    case PartSliceError::Kind::shortRead:
      return "short";
    case PartSliceError::Kind::io:
      return "io";
    case PartSliceError::Kind::sourceMissing:
      return "missing";
  }
  return "io";
}

// When the file was made: its birth time where the file system keeps one.
std::optional<platform::Clock::WallTime> createdAt(const fs::path& url) {
  struct statx stx {};
  if (::statx(AT_FDCWD, url.c_str(), 0, STATX_BTIME, &stx) != 0) return std::nullopt;
  if ((stx.stx_mask & STATX_BTIME) == 0) return std::nullopt;
  return platform::Clock::WallTime(
      std::chrono::duration_cast<platform::Clock::WallTime::duration>(
          std::chrono::seconds(stx.stx_btime.tv_sec) +
          std::chrono::nanoseconds(stx.stx_btime.tv_nsec)));
}

std::string titleCase(const std::string& text, const std::string& language) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(text);
  s.toTitle(nullptr, language.empty() ? icu::Locale::getDefault() : icu::Locale(language.c_str()));
  std::string out;
  s.toUTF8String(out);
  return out;
}

}  // namespace

std::string Uploader::autoTitle(const fs::path& url, const std::string& language,
                                const platform::Clock& clock) {
  const auto when = createdAt(url).value_or(clock.now());
  const icu::Locale locale =
      language.empty() ? icu::Locale::getDefault() : icu::Locale(language.c_str());
  std::unique_ptr<icu::DateFormat> format(
      icu::DateFormat::createDateTimeInstance(icu::DateFormat::kMedium, icu::DateFormat::kShort,
                                              locale));
  std::string date;
  if (format) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch());
    icu::UnicodeString text;
    format->format(static_cast<UDate>(ms.count()), text);
    text.toUTF8String(date);
  }
  std::string name;
  if (const auto meta = readMeta(url); meta && !meta->name.empty()) {
    name = meta->name;
  } else {
    name = titleCase(Loc::string("record.untitled"), language);
  }
  return name + separatorBetween(name, date) + date;
}

upload::DirectUploadPorts Uploader::ports(const fs::path& url, const std::string& token,
                                          const upload::UploadJournalStore& journal) const {
  const std::string ingestBase = env_.api.servers().ingest;
  // The uploader's teardown ends every transfer and pause of the run.
  const std::stop_token stop = life_->token();
  const ApiClient api = env_.api.endingOn(stop);
  const fs::path dir = partDir();
  upload::UploadTimer* timer = env_.uploadTimer;
  auto sleep = [timer, stop](std::int64_t seconds) {
    if (seconds >= 1) timer->sleepSec(seconds, stop);
  };

  upload::DirectUploadPorts p;
  p.grant = [ingestBase, token, stop](std::int64_t size, const std::string& key,
                                      const std::string& id) {
    const IngestClient client(upload::HttpSession::shared(), ingestBase, ApiClient::clientVersion(),
                              stop);
    const IngestResponse response = client.grantUpload(size, key, id, token);
    ApiClient::crumbDirect("grant", response);
    return response;
  };
  p.complete = [ingestBase, token, stop](const std::string& key, const std::string& id,
                                         const std::string& digest, std::int64_t size) {
    const IngestClient client(upload::HttpSession::shared(), ingestBase, ApiClient::clientVersion(),
                              stop);
    const IngestResponse response = client.completeUpload(key, id, digest, size, token);
    ApiClient::crumbDirect("complete", response);
    return response;
  };
  p.parts.putPart = [url, dir, api](const upload::GrantPart& part, std::int64_t offset) {
    const PartSlice::InFlight inFlight(dir);
    auto slice = PartSlice::make(url, offset, part.size, dir);
    if (const auto* error = std::get_if<PartSliceError>(&slice)) {
      Telemetry::warn("часть записи не читается с диска", "upload.part_unreadable", std::nullopt,
                      {{"часть", part.part},
                       {"смещение", offset},
                       {"причина", sliceReason(error->kind)},
                       {"errno", error->kind == PartSliceError::Kind::io ? error->error : 0}});
      return std::int64_t{0};
    }
    const fs::path file = std::get<fs::path>(slice);
    const std::int64_t status = api.putPart(part.url, file, part.size);
    std::error_code ec;
    fs::remove(file, ec);
    return status;
  };
  p.parts.sleep = sleep;
  p.parts.stop = stop;
  p.parts.onPartSent = [journal](std::int64_t part, std::int64_t) { return journal.notePart(part); };
  p.parts.onDefect = [](const std::string&) {};
  p.sha256 = [url](std::stop_token digestStop) { return upload::sha256OfFile(url, digestStop); };
  p.fileSize = [url]() -> std::optional<std::int64_t> {
    struct stat st {};
    if (::stat(url.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::int64_t>(st.st_size);
  };
  p.sleep = sleep;
  p.stop = stop;
  p.now = [timer] { return timer->nowSec(); };
  p.onDefect = [](const std::string& text) {
    Telemetry::warn(text, "upload.direct_defect", std::nullopt, nlohmann::json::object());
  };
  return p;
}

}  // namespace quorbel
