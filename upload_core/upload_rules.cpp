#include "upload_core/upload_rules.h"

#include <limits>

namespace quorbel::upload {

const std::map<std::string, std::string, std::less<>>& UploadRules::ingestRefusalBodies() {
  static const std::map<std::string, std::string, std::less<>> table{
      {"file exceeds size limit", "file_too_large"},
      {"unsupported media format", "not_media"},
  };
  return table;
}

const std::map<std::int64_t, std::string>& UploadRules::terminalRefusalCodes() {
  static const std::map<std::int64_t, std::string> table{
      {413, "file_too_large"},
      {415, "not_media"},
  };
  return table;
}

const std::map<std::string, std::string, std::less<>>& UploadRules::userMessagesRu() {
  static const std::map<std::string, std::string, std::less<>> table{
      {"too_many_parts", "Файл слишком большой для отправки частями. Разделите запись на части."},
      {"file_too_large", "Файл больше, чем разрешает тариф. Сожмите запись или поднимите тариф."},
      {"not_media", "Это не звук и не видео. Загрузите медиафайл."},
      {"local_copy_kept", "Файл на диске изменился после отправки. Локальная копия сохранена."},
  };
  return table;
}

std::optional<std::string> terminalRefusalCode(std::int64_t status) {
  const auto& table = UploadRules::terminalRefusalCodes();
  if (auto it = table.find(status); it != table.end()) return it->second;
  return std::nullopt;
}

std::string userMessageRuFor(std::string_view code) {
  const auto& table = UploadRules::userMessagesRu();
  if (auto it = table.find(code); it != table.end()) return it->second;
  return {};
}

std::int64_t linksLeftSec(std::int64_t deadlineSec, std::int64_t nowSec) {
  if (deadlineSec < 1) return 0;
  std::int64_t left = 0;
  // Only a now far below zero can overflow here: then the deadline is far off.
  if (__builtin_sub_overflow(deadlineSec, nowSec, &left)) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return left < 1 ? 1 : left;
}

bool linksNearExpiry(std::int64_t secondsLeft) {
  return secondsLeft >= 1 && secondsLeft <= UploadRules::regrantBeforeExpirySec;
}

namespace {

// Length of the white-space character that starts at `text`, 0 if none.
std::size_t leadingSpace(std::string_view text) {
  if (text.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
  if (text.size() >= 2 && b0 == 0xC2) {
    const auto b1 = static_cast<unsigned char>(text[1]);
    if (b1 == 0x85 || b1 == 0xA0) return 2;  // NEL, no-break space
  }
  if (text.size() >= 3) {
    const auto b1 = static_cast<unsigned char>(text[1]);
    const auto b2 = static_cast<unsigned char>(text[2]);
    if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;  // U+1680
    if (b0 == 0xE2 && b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 ||
                                     b2 == 0xAF)) {
      return 3;  // U+2000..U+200A, line and paragraph separators, U+202F
    }
    if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
    if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;  // U+3000
  }
  return 0;
}

// Length of the white-space character that ends `text`, 0 if none.
std::size_t trailingSpace(std::string_view text) {
  for (std::size_t len = 1; len <= 3 && len <= text.size(); ++len) {
    const std::string_view tail = text.substr(text.size() - len);
    if (leadingSpace(tail) == len) return len;
  }
  return 0;
}

}  // namespace

std::string_view trimWhitespace(std::string_view text) {
  while (std::size_t n = leadingSpace(text)) text.remove_prefix(n);
  while (std::size_t n = trailingSpace(text)) text.remove_suffix(n);
  return text;
}

}  // namespace quorbel::upload
