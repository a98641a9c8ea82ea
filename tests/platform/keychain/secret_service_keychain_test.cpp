// Runs inside with_keyring.sh: a private session bus and an unlocked
// gnome-keyring daemon whose files live in a temporary HOME.
#include "platform/keychain/secret_service_keychain.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

namespace quorbel::platform {
namespace {

const char* kService = "com.quorbel.desktop.test";

// What another Secret Service client reads for the item.
std::string lookUpWithSecretTool(const std::string& account) {
  const std::string command =
      "secret-tool lookup service " + std::string(kService) + " account " + account;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::string out;
  std::array<char, 256> buffer{};
  while (pipe && std::fgets(buffer.data(), buffer.size(), pipe.get())) out += buffer.data();
  return out;
}

// Run with the session bus pointing nowhere (see CMakeLists.txt): the store
// says so instead of hanging or pretending.
TEST(SecretServiceWithoutBus, IsUnavailable) {
  if (std::getenv("QUORBEL_EXPECT_NO_BUS") == nullptr) GTEST_SKIP() << "needs a dead bus";
  SecretServiceKeychain store;
  EXPECT_FALSE(store.available());
  EXPECT_EQ(store.get(kService, "refresh").status, KeychainStatus::unavailable);
  EXPECT_EQ(store.set(kService, "refresh", "x"), KeychainStatus::unavailable);
}

class SecretServiceKeychainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("QUORBEL_EXPECT_NO_BUS") != nullptr) GTEST_SKIP();
    ASSERT_TRUE(store.available()) << "no Secret Service on the session bus";
    for (const char* account : {"refresh", "email", "empty", "binary"}) {
      store.remove(kService, account);
    }
  }
  SecretServiceKeychain store;
};

TEST_F(SecretServiceKeychainTest, StoresReplacesAndRemovesItems) {
  EXPECT_EQ(store.get(kService, "refresh").status, KeychainStatus::itemNotFound);

  ASSERT_EQ(store.set(kService, "refresh", "first-token"), KeychainStatus::success);
  EXPECT_EQ(store.get(kService, "refresh").value, "first-token");
  ASSERT_EQ(store.set(kService, "refresh", "second-token"), KeychainStatus::success);
  EXPECT_EQ(store.get(kService, "refresh").value, "second-token");
  // Another client of the daemon sees the one replaced item.
  EXPECT_EQ(lookUpWithSecretTool("refresh"), "second-token");

  EXPECT_EQ(store.get("com.quorbel.other", "refresh").status, KeychainStatus::itemNotFound);

  EXPECT_EQ(store.remove(kService, "refresh"), KeychainStatus::success);
  EXPECT_EQ(store.get(kService, "refresh").status, KeychainStatus::itemNotFound);
  EXPECT_EQ(store.remove(kService, "refresh"), KeychainStatus::success);
}

TEST_F(SecretServiceKeychainTest, EmptyAndBinaryValuesRoundTrip) {
  ASSERT_EQ(store.set(kService, "empty", ""), KeychainStatus::success);
  const auto empty = store.get(kService, "empty");
  EXPECT_EQ(empty.status, KeychainStatus::success);
  EXPECT_EQ(empty.value, "");

  const std::string bytes("a\0b\xff\xfe", 5);
  ASSERT_EQ(store.set(kService, "binary", bytes), KeychainStatus::success);
  EXPECT_EQ(store.get(kService, "binary").value, bytes);
}

TEST_F(SecretServiceKeychainTest, NoFileOfTheSessionHoldsTheSecretInClear) {
  const char* home = std::getenv("QUORBEL_KEYRING_HOME");
  ASSERT_NE(home, nullptr) << "run through with_keyring.sh";
  const std::string secret = "rt-7f3c9a1e5b2d4c6e8a0b1c2d3e4f5a6b";
  ASSERT_EQ(store.set(kService, "refresh", secret), KeychainStatus::success);
  ASSERT_EQ(store.get(kService, "refresh").value, secret);

  int files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(
           home, std::filesystem::directory_options::skip_permission_denied)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    ++files;
    EXPECT_EQ(text.find(secret), std::string::npos) << entry.path();
  }
  EXPECT_GT(files, 0) << "the keyring wrote nothing: is it really the daemon?";
}

}  // namespace
}  // namespace quorbel::platform
