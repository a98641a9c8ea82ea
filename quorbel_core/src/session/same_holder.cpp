#include "session/same_holder.h"

#include "text.h"

namespace quorbel::core {

namespace {

bool continues(std::string_view longer, std::string_view shorter) noexcept {
  return longer.size() > shorter.size() && longer.starts_with(shorter) && longer[shorter.size()] == '.';
}

}  // namespace

bool sameLoweredHolder(std::string_view a, std::string_view b) noexcept {
  return a == b || continues(a, b) || continues(b, a);
}

bool sameHolder(std::string_view a, std::string_view b) {
  if (a == b) return true;
  return sameLoweredHolder(text::toLower(a), text::toLower(b));
}

}  // namespace quorbel::core
