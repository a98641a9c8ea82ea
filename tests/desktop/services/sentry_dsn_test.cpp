#include "desktop/services/sentry_dsn.h"

#include <gtest/gtest.h>

namespace quorbel {
namespace {

TEST(SentryDsn, ReportsGoOverHttpsOrInClearOnlyToThisMachine) {
  struct Case {
    const char* dsn;
    const char* envelope;  // nullptr: refused
  };
  const Case cases[] = {
      {"https://key@tracker.example/7", "https://tracker.example/api/7/envelope/"},
      {"https://key:secret@tracker.example:8443/base/7",
       "https://tracker.example:8443/base/api/7/envelope/"},
      {"http://key@127.0.0.1:9000/7", "http://127.0.0.1:9000/api/7/envelope/"},
      {"http://key@127.8.9.10/7", "http://127.8.9.10/api/7/envelope/"},
      {"http://key@LocalHost:9000/7", "http://LocalHost:9000/api/7/envelope/"},
      {"http://key@[::1]:9000/7", "http://[::1]:9000/api/7/envelope/"},
      {"http://key@tracker.example/7", nullptr},
      {"http://key@tracker.example:80/7", nullptr},
      {"http://key@10.0.0.1:9000/7", nullptr},
      {"http://key@127.0.0.1.example/7", nullptr},
      {"http://key@localhost.example:9000/7", nullptr},
      {"http://key@[::2]:9000/7", nullptr},
      {"http://key@[::1/7", nullptr},
      {"ftp://key@127.0.0.1/7", nullptr},
      {"HTTP://key@tracker.example/7", nullptr},
  };
  for (const auto& c : cases) {
    const auto dsn = SentryDsn::parse(c.dsn);
    if (c.envelope == nullptr) {
      EXPECT_FALSE(dsn) << c.dsn;
    } else {
      ASSERT_TRUE(dsn) << c.dsn;
      EXPECT_EQ(dsn->envelopeUrl(), c.envelope);
      EXPECT_EQ(dsn->publicKey, "key");
    }
  }
}

}  // namespace
}  // namespace quorbel
