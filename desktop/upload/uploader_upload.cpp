// Uploading one recording: the checks, the journal's receipt or refusal, the
// create call, the bytes (direct parts, else the single-file upload), the
// receipt and what the user and telemetry are told.
#include <sys/stat.h>

#include <cmath>

#include "desktop/capture/file_hold.h"
#include "desktop/services/api_error.h"
#include "desktop/services/telemetry.h"
#include "desktop/upload/uploader.h"
#include "desktop/upload/uploader_life.h"
#include "upload_core/upload_rules.h"

namespace quorbel {

namespace fs = std::filesystem;
using upload::UploadReceipt;

struct Uploader::Delivery {
  UploadReceipt receipt = UploadReceipt::none();
  std::string userMessageRu;
};

namespace {

void uploadCrumb(const std::string& text, const nlohmann::json& data = nlohmann::json::object()) {
  Telemetry::crumb(text, "upload", Telemetry::Level::info, data);
}

std::optional<std::int64_t> fileSize(const fs::path& url) {
  struct stat st {};
  if (::stat(url.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::int64_t>(st.st_size);
}

std::optional<WallTime> modified(const fs::path& url) {
  struct stat st {};
  if (::stat(url.c_str(), &st) != 0) return std::nullopt;
  return WallTime(std::chrono::seconds(st.st_mtim.tv_sec) +
                  std::chrono::duration_cast<WallTime::duration>(
                      std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

std::optional<RecordingFacts> factsOf(const std::optional<RecordingMeta>& meta, const fs::path& url) {
  if (!meta) return std::nullopt;
  RecordingFacts facts;
  facts.startedAt = meta->startedAt ? std::optional<WallTime>(fromMetaDate(*meta->startedAt))
                                    : modified(url);
  if (meta->endedAt) facts.endedAt = fromMetaDate(*meta->endedAt);
  facts.sourceKind = meta->sourceKind;
  facts.sourceApp = meta->sourceApp;
  facts.eventID = meta->eventID;
  return facts;
}

// A refusal of the single-file upload, kept so that later passes stop at it.
void rememberLegacyRefusal(const std::exception& error, const upload::UploadJournalStore& journal,
                           std::int64_t size) {
  const auto* api = dynamic_cast<const ApiError*>(&error);
  if (!api) return;
  const auto code = upload::legacyRefusalCode(api->status(), api->body());
  if (!code) return;
  journal.start(size);
  if (journal.markRejected(*code)) return;
  Telemetry::warn("отказ навсегда запомнить некуда: журнал не лёг", "upload.refusal_not_stored",
                  std::nullopt, {{"причина", *code}, {"мегабайт", size / 1048576}});
}

}  // namespace

void Uploader::upload(const fs::path& url) {
  const double started = env_.clock->uptime();
  std::error_code ec;
  if (!fs::exists(url, ec)) return;
  // Held for the whole send, its receipt included: another copy of the
  // application beside this one skips it, and this one skips what another
  // copy sends or has not finished judging.
  const auto hold = FileHold::tryHold(url);
  if (!hold) {
    uploadCrumb("запись занята другой копией программы, отправку пропустили",
                {{"файл", url.filename().string()}});
    return;
  }
  const std::string name = url.filename().string();
  const auto size = fileSize(url);
  if (!size) {
    Telemetry::warn("размер записи не читается, отправку отложили", "upload.size_unreadable",
                    std::nullopt, {{"файл", name}});
    return;
  }
  if (*size < 1) {
    Telemetry::warn("запись нулевого размера выброшена", "upload.empty_file", std::nullopt,
                    {{"файл", name}});
    env_.store->discard(url);
    return;
  }
  // A recording judged not to be a call is never sent: it only tries again
  // to leave the queue.
  if (heldAsNotCall(url)) {
    if (env_.store->markNotCall(url)) {
      notCallHolds_.with([&](auto& holds) { holds.erase(url); });
    }
    return;
  }
  const auto meta = readMeta(url);
  std::optional<upload::UploadJournalRecord> record;
  if (meta && meta->upload) record = upload::UploadJournalRecord::fromJson(*meta->upload);
  if (!meta) {
    // A sidecar that exists but cannot be read keeps the upload's memory
    // from being written: nothing is sent until it can be.
    const auto raw = loadJournalRaw(url);
    if (raw.kind == JournalRaw::Kind::unreadable) {
      Telemetry::warn("описание записи не читается, отправку отложили",
                      "upload.sidecar_unreadable", name, {{"файл", name}});
      return;
    }
  }

  if (record && record->delivered && record->size == *size) {
    env_.store->markUploaded(url, UploadReceipt::direct(record->deliveredMayDelete),
                             env_.wantsDelete());
    if (env_.systemLog) env_.systemLog("upload: расписка из журнала, отправлять нечего: " + name);
    return;
  }
  if (auto refusal = upload::journalRefusal(record, *size)) {
    onMain<bool>([&] {
      if (env_.status) {
        env_.status->sendingName.reset();
        report(*refusal, url, *env_.status);
      }
      return true;
    });
    Telemetry::warn("запись отклонена навсегда, отправку не повторяем", "upload.refused_forever",
                    name,
                    {{"файл", name}, {"мегабайт", *size >> 20},
                     {"причина", record ? record->rejected : std::string()}});
    return;
  }

  const bool wantsDelete = env_.wantsDelete();
  uploadCrumb("начал отправку записи", {{"файл", name}, {"мегабайт", *size >> 20}});
  Delivery delivery;
  const std::string language = env_.language();
  const std::string title = autoTitle(url, language, *env_.clock);
  postMain([status = env_.status, title] {
    if (status) status->sendingName = title;
  });
  reliefOwed_ = true;
  const auto memoryBefore = env_.memorySnapshot();

  std::exception_ptr failure;
  CreateResult created;
  try {
    created = Telemetry::measure("upload", "upload.recording", {{"bytes", *size}}, [&] {
      auto token = std::make_shared<Life::Box<Outcome<std::string>>>();
      auto life = life_;
      env_.main->post([this, life, token] {
        if (life->stopping() || !env_.accessToken) {
          return life->fill(*token, std::optional<Outcome<std::string>>(
                                        Outcome<std::string>::failure(ApiError(0, ApiError::noHttpBody))));
        }
        env_.accessToken([life, token](Outcome<std::string> outcome) {
          life->fill(*token, std::optional<Outcome<std::string>>(std::move(outcome)));
        });
      });
      const auto answer = life->await(*token);
      if (!answer) throw ApiError(0, ApiError::noHttpBody);
      const std::string bearer = answer->get();
      const std::string key = env_.store->idempotencyKey(url);
      const auto facts = factsOf(readMeta(url), url);
      CreateResult made =
          env_.api.endingOn(life_->token()).createRecording(*size, key, title, bearer, facts);
      delivery = sendBytes(url, made, *size);
      return made;
    });
  } catch (...) {
    failure = std::current_exception();
  }

  const double elapsed = env_.clock->uptime() - started;
  if (!failure) {
    env_.store->markUploaded(url, delivery.receipt, wantsDelete);
    const auto memoryAfter = env_.memorySnapshot();
    warnIfPeak(memoryBefore, memoryAfter, name);
    nlohmann::json extra{{"файл", name},
                         {"мегабайт", *size >> 20},
                         {"секунд", static_cast<std::int64_t>(elapsed)},
                         {"кбайт_в_сек", elapsed > 0 ? static_cast<std::int64_t>(
                                                           static_cast<double>(*size) / 1024 / elapsed)
                                                     : 0},
                         {"recording_id", created.recordingID}};
    extra.update(memoryFields(memoryBefore, memoryAfter));
    Telemetry::event("запись доставлена в аккаунт", "upload.ok", std::nullopt, extra);
    Telemetry::Stats::bump(Telemetry::Stats::Counter::uploadsOK);
    const std::string message = delivery.userMessageRu;
    onMain<bool>([&] {
      if (!env_.status) return false;
      env_.status->sendingName.reset();
      env_.status->succeeded(url);
      return tellDelivered(message, wantsDelete, *env_.status);
    });
    if (env_.systemLog) env_.systemLog("upload ok: " + name + " → rid=" + created.recordingID);
    return;
  }

  if (life_->stopping()) {
    // The application is quitting: what failed was cut short by us, not
    // refused by the server. The recording stays queued with its journal.
    uploadCrumb("отправку прервал выход из приложения", {{"файл", name}});
    if (env_.systemLog) env_.systemLog("upload stopped by quit: " + name);
    return;
  }
  Telemetry::Stats::bump(Telemetry::Stats::Counter::uploadsFailed);
  std::string description;
  std::unique_ptr<std::exception> owned;
  const std::exception* error = nullptr;
  try {
    std::rethrow_exception(failure);
  } catch (const upload::DirectUploadError& e) {
    owned = std::make_unique<upload::DirectUploadError>(e);
  } catch (const ApiError& e) {
    owned = std::make_unique<ApiError>(e);
  } catch (const std::exception& e) {
    owned = std::make_unique<std::runtime_error>(e.what());
  } catch (...) {
    owned = std::make_unique<std::runtime_error>("неизвестная ошибка отправки");
  }
  error = owned.get();
  const Report reported = onMain<Report>([&] {
                            if (!env_.status) return Report{};
                            env_.status->sendingName.reset();
                            return report(*error, url, *env_.status);
                          }).value_or(Report{});
  const auto memoryAfter = env_.memorySnapshot();
  warnIfPeak(memoryBefore, memoryAfter, name);
  nlohmann::json extra{{"файл", name},
                       {"мегабайт", *size >> 20},
                       {"http", reported.status},
                       {"причина", reported.reason},
                       {"секунд", static_cast<std::int64_t>(elapsed)},
                       {"в_очереди", env_.store->list().size()}};
  extra.update(memoryFields(memoryBefore, memoryAfter));
  Telemetry::error(*error, "upload.failed", extra);
  if (env_.systemLog) env_.systemLog("upload deferred: " + name + ": " + error->what());
}

Uploader::Delivery Uploader::sendBytes(const fs::path& url, const CreateResult& created,
                                       std::int64_t size) {
  const auto journal = env_.store->uploadJournal(url);
  const auto directPorts = ports(url, created.uploadToken, journal);
  const auto result = upload::runDirectUpload(size, journal, directPorts);
  if (const auto* delivered = std::get_if<upload::DirectUploadResult::Delivered>(&result.value)) {
    return Delivery{UploadReceipt::direct(delivered->deleteLocalCopy), delivered->userMessageRu};
  }
  uploadCrumb("прямой приём выключен, идём старой дорогой");
  try {
    env_.api.endingOn(life_->token()).uploadFile(url, created.uploadToken);
  } catch (const std::exception& e) {
    rememberLegacyRefusal(e, journal, size);
    throw;
  }
  journal.start(size);
  if (!journal.markDelivered(true)) {
    Telemetry::warn("расписку старой дороги запомнить некуда: журнал не лёг",
                    "upload.receipt_not_stored", std::nullopt, {{"мегабайт", size / 1048576}});
  }
  return Delivery{UploadReceipt::legacy(), {}};
}

}  // namespace quorbel
