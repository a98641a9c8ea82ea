#include "desktop/services/loc_text.h"

namespace quorbel {

// Until the localisation tables join the build every text is its key, which
// is also the tables' last fallback.
std::string locString(const std::string& key, const std::optional<std::string>& argument) {
  return argument ? key + " " + *argument : key;
}

std::string locLanguage() { return "en"; }

}  // namespace quorbel
