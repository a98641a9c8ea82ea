#pragma once

#include <optional>
#include <string>

namespace quorbel {

// The account's texts in the interface language: the localised text of
// `key`, with `argument` put in place of its "%@" when given.
std::string locString(const std::string& key, const std::optional<std::string>& argument = {});
// The effective interface language code, for the provider's pages.
std::string locLanguage();

}  // namespace quorbel
