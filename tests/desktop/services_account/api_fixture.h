#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "desktop/services/api_client.h"
#include "tests/support/loopback_server.h"
#include "tests/support/temp_dir.h"

namespace quorbel::test {

inline constexpr const char* kVersionTag = "mac/2.1.0+57";

// One loopback server standing in for all four of our servers.
class ApiFixture : public ::testing::Test {
 protected:
  ServerConfig servers() const {
    const auto base = server.baseUrl();
    return {base, base, base, base};
  }
  ApiClient client() const {
    return ApiClient(servers(), ServerConfig::session(), ServerConfig::plainSession(),
                     kVersionTag, temp.path());
  }
  static ScriptedResponse json(const nlohmann::json& body, int status = 200) {
    return {status, body.dump()};
  }
  RecordedRequest only(const std::string& method, const std::string& path) const {
    const auto requests = server.requestsTo(method, path);
    EXPECT_EQ(requests.size(), 1u) << method << " " << path;
    return requests.empty() ? RecordedRequest{} : requests.front();
  }

  LoopbackServer server;
  TempDir temp;
};

}  // namespace quorbel::test
