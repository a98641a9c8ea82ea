#include "platform/keychain/memory_keychain.h"

#include <gtest/gtest.h>

namespace quorbel::platform {
namespace {

TEST(MemoryKeychain, KeepsItemsApartByServiceAndAccount) {
  MemoryKeychain store;
  EXPECT_EQ(store.get("s", "a").status, KeychainStatus::itemNotFound);
  EXPECT_EQ(store.set("s", "a", "one"), KeychainStatus::success);
  EXPECT_EQ(store.set("t", "a", "two"), KeychainStatus::success);
  EXPECT_EQ(store.get("s", "a").value, "one");
  EXPECT_EQ(store.get("t", "a").value, "two");
  EXPECT_EQ(store.get("s", "b").status, KeychainStatus::itemNotFound);
  EXPECT_EQ(store.remove("s", "a"), KeychainStatus::success);
  EXPECT_EQ(store.remove("s", "a"), KeychainStatus::success);
  EXPECT_FALSE(store.get("s", "a").value);
  EXPECT_EQ(store.get("t", "a").value, "two");
}

TEST(MemoryKeychain, ScriptedFailureLeavesTheOldValue) {
  MemoryKeychain store;
  store.set("s", "refresh", "old");
  store.failSets("refresh");
  EXPECT_EQ(store.set("s", "refresh", "new"), KeychainStatus::failed);
  EXPECT_EQ(store.get("s", "refresh").value, "old");
  EXPECT_EQ(store.set("s", "email", "e"), KeychainStatus::success);
  store.clearFailures();
  EXPECT_EQ(store.set("s", "refresh", "new"), KeychainStatus::success);
  EXPECT_EQ(store.setCount(), 4);
}

}  // namespace
}  // namespace quorbel::platform
