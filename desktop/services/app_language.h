#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorbel {

// The choices of the interface-language picker: the system's language or
// one of the 22 languages the application speaks.
enum class AppLanguage {
  system, ar, cs, de, en, es, fa, fr, he, hi, id, it,
  ja, ko, nl, pl, pt, ru, th, tr, uk, vi, zh,
};

// Every case in picker order: system first, then the languages by code.
const std::vector<AppLanguage>& allAppLanguages();
// "" for system, else the two-letter code.
std::string rawValue(AppLanguage language);
// An exact, case-sensitive match of a raw value; nothing otherwise.
std::optional<AppLanguage> appLanguageFromRaw(std::string_view raw);
// The name shown in the picker, in the language itself.
std::string displayName(AppLanguage language);

}  // namespace quorbel
