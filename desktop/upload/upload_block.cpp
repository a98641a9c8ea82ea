#include "desktop/upload/upload_block.h"

#include <array>
#include <nlohmann/json.hpp>
#include <utility>

#include "desktop/services/loc.h"
#include "upload_core/upload_journal_store.h"

namespace quorbel {

namespace {

struct Names {
  UploadBlock block;
  std::string_view raw;
  std::string_view name;
};

constexpr std::array<Names, 9> kNames{{
    {UploadBlock::dailyLimit, "quota_transcribe_exhausted", "dailyLimit"},
    {UploadBlock::storageFull, "storage_full", "storageFull"},
    {UploadBlock::subscription, "subscription_required", "subscription"},
    {UploadBlock::signedOut, "signed_out", "signedOut"},
    {UploadBlock::fileTooLarge, "file_too_large", "fileTooLarge"},
    {UploadBlock::notMedia, "not_media", "notMedia"},
    {UploadBlock::tooManyParts, "too_many_parts", "tooManyParts"},
    {UploadBlock::terminal, "upload_refused", "terminal"},
    {UploadBlock::unknown, "", "unknown"},
}};

std::string text(UploadBlock block, const char* suffix) {
  return Loc::string("block." + std::string(caseName(block)) + suffix);
}

}  // namespace

std::string_view rawValue(UploadBlock block) {
  return kNames[static_cast<std::size_t>(block)].raw;
}

std::string_view caseName(UploadBlock block) {
  return kNames[static_cast<std::size_t>(block)].name;
}

std::optional<UploadBlock> uploadBlockFromRaw(std::string_view raw) {
  for (const auto& n : kNames) {
    if (n.raw == raw) return n.block;
  }
  return std::nullopt;
}

namespace UploadBlocks {

std::string menuLine(UploadBlock block) { return text(block, "Short"); }
std::string title(UploadBlock block) { return text(block, "Title"); }
std::string body(UploadBlock block, bool trayHostMissing) {
  // Only this body sends the user to a menu row; without a tray the row is
  // in the program's window.
  if (trayHostMissing && block == UploadBlock::fileTooLarge) return text(block, "WindowBody");
  return text(block, "Body");
}

UploadBlock parse(std::string_view body) {
  const auto json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return UploadBlock::unknown;
  const auto error = json.find("error");
  if (error == json.end() || !error->is_object()) return UploadBlock::unknown;
  const auto code = error->find("code");
  if (code == error->end() || !code->is_string()) return UploadBlock::unknown;
  return uploadBlockFromRaw(code->get<std::string>()).value_or(UploadBlock::unknown);
}

Notice notice(std::int64_t status, const std::string& body,
              const std::optional<upload::DirectUploadError>& refusal) {
  std::string code;
  if (refusal) {
    if (refusal->code().empty()) {
      if (refusal->terminal()) return Notice::blocked(UploadBlock::terminal);
      return refusal->status() == 401 ? Notice::unauthorized() : Notice::notRefused();
    }
    code = refusal->code();
    const auto named = uploadBlockFromRaw(code);
    if (named) return Notice::blocked(*named);
    // A failed try names no refusal: it is retried, so it must not be
    // announced as a rejection.
    if (!refusal->terminal()) {
      return refusal->status() == 401 ? Notice::unauthorized() : Notice::notRefused();
    }
    return Notice::blocked(UploadBlock::terminal);
  }
  const auto legacy = upload::legacyRefusalCode(status, body);
  if (!legacy) {
    if (status == 401) return Notice::unauthorized();
    if (status == 402) return Notice::blocked(parse(body));
    return Notice::notRefused();
  }
  return Notice::blocked(uploadBlockFromRaw(*legacy).value_or(UploadBlock::terminal));
}

}  // namespace UploadBlocks

}  // namespace quorbel
