#pragma once

#include <string>

namespace quorbel::upload {

// Part addresses come from the server and are used as given, but only over
// https — or plain http to this machine's loopback, where nothing leaves it.
// Anything else (other schemes, relative or malformed addresses) is refused.
bool isAllowedPartAddress(const std::string& url);

}  // namespace quorbel::upload
