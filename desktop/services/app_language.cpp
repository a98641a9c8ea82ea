#include "desktop/services/app_language.h"

namespace quorbel {

namespace {

struct Row {
  AppLanguage language;
  const char* raw;
  const char* name;
};

constexpr Row kRows[] = {
    {AppLanguage::system, "", "Системный"},
    {AppLanguage::ar, "ar", "العربية"},
    {AppLanguage::cs, "cs", "Čeština"},
    {AppLanguage::de, "de", "Deutsch"},
    {AppLanguage::en, "en", "English"},
    {AppLanguage::es, "es", "Español"},
    {AppLanguage::fa, "fa", "فارسی"},
    {AppLanguage::fr, "fr", "Français"},
    {AppLanguage::he, "he", "עברית"},
    {AppLanguage::hi, "hi", "हिन्दी"},
    {AppLanguage::id, "id", "Indonesia"},
    {AppLanguage::it, "it", "Italiano"},
    {AppLanguage::ja, "ja", "日本語"},
    {AppLanguage::ko, "ko", "한국어"},
    {AppLanguage::nl, "nl", "Nederlands"},
    {AppLanguage::pl, "pl", "Polski"},
    {AppLanguage::pt, "pt", "Português"},
    {AppLanguage::ru, "ru", "Русский"},
    {AppLanguage::th, "th", "ไทย"},
    {AppLanguage::tr, "tr", "Türkçe"},
    {AppLanguage::uk, "uk", "Українська"},
    {AppLanguage::vi, "vi", "Tiếng Việt"},
    {AppLanguage::zh, "zh", "中文"},
};

const Row& row(AppLanguage language) { return kRows[static_cast<int>(language)]; }

}  // namespace

const std::vector<AppLanguage>& allAppLanguages() {
  static const std::vector<AppLanguage> all = [] {
    std::vector<AppLanguage> out;
    for (const auto& r : kRows) out.push_back(r.language);
    return out;
  }();
  return all;
}

std::string rawValue(AppLanguage language) { return row(language).raw; }

std::optional<AppLanguage> appLanguageFromRaw(std::string_view raw) {
  for (const auto& r : kRows) {
    if (raw == r.raw) return r.language;
  }
  return std::nullopt;
}

std::string displayName(AppLanguage language) { return row(language).name; }

}  // namespace quorbel
