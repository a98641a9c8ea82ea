// The running copy's info file points the application at its servers and
// names its version. Its own binary: the info is read once per process.
#include <gtest/gtest.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "desktop/services/api_client.h"
#include "tests/support/loopback_server.h"
#include "tests/support/temp_dir.h"

namespace quorbel::test {
namespace {

TEST(RunningCopy, InfoFileOverridesServersAndNamesTheVersion) {
  LoopbackServer server;
  TempDir dir;
  const nlohmann::json info = {{"QuorbelAuthBase", server.baseUrl() + "/"},
                               {"QuorbelWebBase", "http://203.0.113.9"},
                               {"CFBundleShortVersionString", "3.0 (beta)"},
                               {"CFBundleVersion", "12"}};
  writeFile(dir / "info.json", info.dump());
  ASSERT_EQ(::setenv("QUORBEL_BUNDLE_INFO", (dir / "info.json").c_str(), 1), 0);

  EXPECT_EQ(ServerConfig::shared().auth, server.baseUrl());
  EXPECT_EQ(ServerConfig::shared().bff, "https://api." QUORBEL_WEB_HOST);
  // Plain HTTP to another machine is never taken.
  EXPECT_EQ(ServerConfig::shared().web, "https://" QUORBEL_WEB_HOST);
  EXPECT_EQ(ApiClient::clientVersion(), "mac/3.0beta+12");

  server.on("POST", "/auth/login", ScriptedResponse{200, R"({"access_token":"a"})"});
  EXPECT_EQ(ApiClient().login("a@b.c", "pw").accessToken, "a");
  const auto requests = server.requestsTo("POST", "/auth/login");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("X-Client-Version"), "mac/3.0beta+12");
}

}  // namespace
}  // namespace quorbel::test
