// Feeds one input to every reader of outside text in the account: the
// sign-in callback, the token, choice and calendar replies, the Apple
// pending refusal and the HTTP date. None may crash, and a callback that
// parses must carry what its kind promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "desktop/services/api_types.h"
#include "desktop/services/apple_pending.h"
#include "desktop/services/loc_text.h"
#include "desktop/services/oauth_return.h"

using namespace quorbel;

// The user texts are not what is fuzzed here; keys stand in for them.
std::string quorbel::locString(const std::string& key, const std::optional<std::string>&) {
  return key;
}
std::string quorbel::locLanguage() { return "en"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  const auto callback = OAuthReturn::parse("quorbel://auth?" + text);
  if ((callback.kind == OAuthReturn::Kind::code ||
       callback.kind == OAuthReturn::Kind::applePending) &&
      callback.code.empty()) {
    std::abort();
  }
  (void)OAuthReturn::parse(text);

  try {
    (void)TokenPair::decode(text);
  } catch (const DecodeError&) {
  }
  try {
    (void)decodeChoices(text);
  } catch (const DecodeError&) {
  }
  try {
    (void)MeetingMatch::decode(text);
  } catch (const DecodeError&) {
  }
  for (int status : {403, 404, 409, 500}) (void)ApplePendingFailure::from(status, text);
  (void)httpDate(text);
  return 0;
}
