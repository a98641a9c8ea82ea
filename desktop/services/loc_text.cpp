#include "desktop/services/loc_text.h"

#include "desktop/services/loc.h"

namespace quorbel {

std::string locString(const std::string& key, const std::optional<std::string>& argument) {
  const std::string text = Loc::string(key);
  return argument ? Loc::format(text, {*argument}) : text;
}

std::string locLanguage() { return Loc::effective(); }

}  // namespace quorbel
