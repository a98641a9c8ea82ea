#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace quorbel {

// The texts the application shows, in 22 languages. Each table maps the
// same keys to texts; a text may hold "%@" (a text argument) and "%d" (an
// integer argument), the same ones in every language.
namespace Loc {

using Table = std::unordered_map<std::string, std::string>;

// The 22 tables by two-letter code, built once on first use.
const std::map<std::string, Table>& dicts();

// The text for `key` in the effective language, falling back to English,
// then Russian, then the key itself.
std::string string(const std::string& key);
// The same chain for a given language code.
std::string lookup(const std::string& key, const std::string& language);

// The two-letter code of the language texts are shown in, worked out anew
// on every call from the language setting and the system's language.
std::string effective();
// The rule itself: the setting when a table has it, else the system's
// language code when a table has it, else English.
std::string effective(const std::string& setting, const std::string& systemLanguage);
// The language code of the current locale ("" when it has none).
std::string systemLanguage();

// Fills "%@" and "%d" in order from `args` ("%%" is a percent sign). A
// placeholder without an argument of its kind is left as it is.
using Arg = std::variant<std::string, std::int64_t>;
std::string format(const std::string& text, const std::vector<Arg>& args);

}  // namespace Loc

}  // namespace quorbel
