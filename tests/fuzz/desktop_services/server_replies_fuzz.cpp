// Feeds one input to every reader of outside text in the account: the
// sign-in callback, the token, choice and calendar replies, the Apple
// pending refusal, the HTTP date and the upload refusals. None may crash,
// and a callback that parses must carry what its kind promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "desktop/services/api_types.h"
#include "desktop/services/apple_pending.h"
#include "desktop/services/loc_text.h"
#include "desktop/services/loc.h"
#include "desktop/services/oauth_return.h"
#include "desktop/upload/upload_block.h"

using namespace quorbel;

// The user texts are not what is fuzzed here; keys stand in for them.
std::string quorbel::locString(const std::string& key, const std::optional<std::string>&) {
  return key;
}
std::string quorbel::locLanguage() { return "en"; }
std::string quorbel::Loc::string(const std::string& key) { return key; }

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

  // An upload refusal names its case by the very code the body carries.
  const UploadBlock block = UploadBlocks::parse(text);
  if (block != UploadBlock::unknown) {
    const auto body = nlohmann::json::parse(text);
    if (body.at("error").at("code").get<std::string>() != rawValue(block)) std::abort();
    if (uploadBlockFromRaw(rawValue(block)) != block) std::abort();
  }
  for (int status : {401, 402, 403, 409, 413, 422}) (void)UploadBlocks::notice(status, text, std::nullopt);
  return 0;
}
