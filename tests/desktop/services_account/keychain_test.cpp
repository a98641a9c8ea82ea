#include "desktop/services/keychain.h"

#include <gtest/gtest.h>

#include "platform/keychain/memory_keychain.h"

namespace quorbel {
namespace {

// A secret store nobody answers for, as on a machine without a session bus.
class SilentStore final : public platform::KeychainStore {
 public:
  platform::KeychainRead get(const std::string&, const std::string&) override {
    ++calls;
    return {platform::KeychainStatus::unavailable, std::nullopt};
  }
  platform::KeychainStatus set(const std::string&, const std::string&,
                               const std::string&) override {
    ++calls;
    return platform::KeychainStatus::unavailable;
  }
  platform::KeychainStatus remove(const std::string&, const std::string&) override {
    ++calls;
    return platform::KeychainStatus::unavailable;
  }
  bool available() override { return false; }
  int calls = 0;
};

TEST(Keychain, KeepsTextItemsOfItsService) {
  auto* store = new platform::MemoryKeychain;
  Keychain keychain{std::unique_ptr<platform::KeychainStore>(store)};
  EXPECT_FALSE(keychain.get("refresh"));
  EXPECT_TRUE(keychain.set("rt", "refresh"));
  EXPECT_TRUE(keychain.set("", "email"));
  EXPECT_EQ(keychain.get("refresh"), "rt");
  EXPECT_EQ(keychain.get("email"), "") << "an empty item is present";
  EXPECT_EQ(store->get("com.quorbel.desktop", "refresh").value, "rt");
  keychain.remove("refresh");
  keychain.remove("refresh");
  EXPECT_FALSE(keychain.get("refresh"));
  EXPECT_FALSE(keychain.isMemoryOnly());

  store->set("com.quorbel.desktop", "odd", "\xff\xfe");
  EXPECT_FALSE(keychain.get("odd")) << "not UTF-8";
}

TEST(Keychain, AStoreThatRefusesTwiceFailsTheWrite) {
  auto* store = new platform::MemoryKeychain;
  Keychain keychain{std::unique_ptr<platform::KeychainStore>(store)};
  keychain.set("old", "refresh");
  store->failSets("refresh");
  EXPECT_FALSE(keychain.set("new", "refresh"));
  EXPECT_EQ(store->setCount(), 3) << "one update, one fresh add after a delete";
}

TEST(Keychain, WithoutASecretStoreItemsLiveInMemoryAndTheUserIsToldOnce) {
  auto* silent = new SilentStore;
  Keychain keychain{std::unique_ptr<platform::KeychainStore>(silent)};
  int notices = 0;
  keychain.setMemoryOnlyNotice([&] { ++notices; });
  EXPECT_TRUE(keychain.set("rt", "refresh"));
  EXPECT_EQ(keychain.get("refresh"), "rt");
  keychain.remove("refresh");
  EXPECT_FALSE(keychain.get("refresh"));
  EXPECT_TRUE(keychain.isMemoryOnly());
  EXPECT_EQ(notices, 1);
  EXPECT_EQ(silent->calls, 0);
}

}  // namespace
}  // namespace quorbel
