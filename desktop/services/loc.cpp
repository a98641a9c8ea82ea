#include "desktop/services/loc.h"

#include <string_view>

#include <unicode/locid.h>

#include "desktop/services/app_settings.h"
#include "desktop/services/loc_tables.h"

#ifndef QUORBEL_WEB_HOST
#define QUORBEL_WEB_HOST "quorbel.example"
#endif

namespace quorbel::Loc {

namespace {

// One "key<TAB>text" line per entry; "{web}" stands for the product's web
// host, which belongs to the build, not to the translations.
Table parse(std::string_view data) {
  Table table;
  std::size_t at = 0;
  while (at < data.size()) {
    std::size_t end = data.find('\n', at);
    if (end == std::string_view::npos) end = data.size();
    std::string_view line = data.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t tab = line.find('\t');
    if (line.empty() || line.front() == '#' || tab == std::string_view::npos) continue;
    std::string text(line.substr(tab + 1));
    for (std::size_t web = text.find("{web}"); web != std::string::npos; web = text.find("{web}")) {
      text.replace(web, 5, QUORBEL_WEB_HOST);
    }
    table.emplace(std::string(line.substr(0, tab)), std::move(text));
  }
  return table;
}

const Table* find(const std::string& language) {
  const auto& all = dicts();
  auto it = all.find(language);
  return it == all.end() ? nullptr : &it->second;
}

}  // namespace

const std::map<std::string, Table>& dicts() {
  static const std::map<std::string, Table> all = [] {
    std::map<std::string, Table> out;
    for (const auto& source : locTableSources()) out.emplace(source.code, parse(source.data));
    return out;
  }();
  return all;
}

std::string lookup(const std::string& key, const std::string& language) {
  for (const std::string& code : {language, std::string("en"), std::string("ru")}) {
    if (const Table* table = find(code)) {
      if (auto it = table->find(key); it != table->end()) return it->second;
    }
  }
  return key;
}

std::string string(const std::string& key) { return lookup(key, effective()); }

std::string effective(const std::string& setting, const std::string& systemLanguage) {
  if (!setting.empty() && find(setting)) return setting;
  const std::string system = systemLanguage.empty() ? "en" : systemLanguage;
  return find(system) ? system : "en";
}

std::string systemLanguage() {
  const icu::Locale& locale = icu::Locale::getDefault();
  return locale.isBogus() ? std::string() : std::string(locale.getLanguage());
}

std::string effective() { return effective(AppSettings::shared().language(), systemLanguage()); }

std::string format(const std::string& text, const std::vector<Arg>& args) {
  std::string out;
  std::size_t nextText = 0;
  std::size_t nextInt = 0;
  auto nextOf = [&](bool wantText) -> const Arg* {
    // Arguments are taken in order, each by the first placeholder of its kind.
    std::size_t& cursor = wantText ? nextText : nextInt;
    while (cursor < args.size()) {
      const Arg& a = args[cursor++];
      if (std::holds_alternative<std::string>(a) == wantText) return &a;
    }
    return nullptr;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%' || i + 1 >= text.size()) {
      out += text[i];
      continue;
    }
    const char c = text[i + 1];
    if (c == '%') {
      out += '%';
      ++i;
    } else if (c == '@' || c == 'd') {
      if (const Arg* a = nextOf(c == '@')) {
        out += c == '@' ? std::get<std::string>(*a) : std::to_string(std::get<std::int64_t>(*a));
      } else {
        out.append(text, i, 2);
      }
      ++i;
    } else {
      out += '%';
    }
  }
  return out;
}

}  // namespace quorbel::Loc
