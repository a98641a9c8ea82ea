#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "upload_core/direct_upload_types.h"

namespace quorbel {

// Why the server will not take recordings now. The wire code of each case is
// the server's refusal code.
enum class UploadBlock {
  dailyLimit,
  storageFull,
  subscription,
  signedOut,
  fileTooLarge,
  notMedia,
  tooManyParts,
  terminal,
  unknown,
};

// "quota_transcribe_exhausted", …; empty for unknown.
std::string_view rawValue(UploadBlock block);
// Exact, case-sensitive; the empty code gives unknown, any other code nothing.
std::optional<UploadBlock> uploadBlockFromRaw(std::string_view raw);
// The case's own name: "dailyLimit", …, as the text keys use it.
std::string_view caseName(UploadBlock block);

namespace UploadBlocks {

// Localised texts: "block.<case>Short", "…Title", "…Body"; with no tray
// host the body names the program's window where it would name the icon's
// menu.
std::string menuLine(UploadBlock block);
std::string title(UploadBlock block);
std::string body(UploadBlock block, bool trayHostMissing = false);

// The refusal code of a JSON error body {"error": {"code": …}}; unknown when
// the body or code is missing, malformed or names no case.
UploadBlock parse(std::string_view body);

// What a failed upload means for the user.
struct Notice {
  enum class Kind { block, unauthorized, notRefused };
  Kind kind = Kind::notRefused;
  UploadBlock block = UploadBlock::unknown;  // with block

  static Notice blocked(UploadBlock b) { return {Kind::block, b}; }
  static Notice unauthorized() { return {Kind::unauthorized, UploadBlock::unknown}; }
  static Notice notRefused() { return {Kind::notRefused, UploadBlock::unknown}; }
  bool operator==(const Notice&) const = default;
};

// A failed upload's status and body, with the direct upload's error when it
// was one. Only a terminal refusal is ever shown as a refusal the code does
// not name; a failed try (a network blip, a stalled grant) is no refusal.
Notice notice(std::int64_t status, const std::string& body,
              const std::optional<upload::DirectUploadError>& refusal);

}  // namespace UploadBlocks

}  // namespace quorbel
