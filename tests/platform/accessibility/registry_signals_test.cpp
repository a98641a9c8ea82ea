// What the registry says on the accessibility bus, heard by the listener
// that tells the browsers' watch of each application the desktop takes in:
// a bus daemon of the test's own and a registry of the test's own on it,
// sending what at-spi2-registryd sends.
#include <dbus/dbus.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/accessibility/atspi/atspi_element.h"
#include "platform/accessibility/atspi/registry_signals.h"
#include "tests/platform/accessibility/private_bus.h"

namespace quorbel::platform::atspi {
namespace {

using namespace std::chrono_literals;

constexpr const char* kRegistryName = "org.a11y.atspi.Registry";

// A connection to the bus that sends ChildrenChanged as the registry does:
// detail, index, 0, the application as (so), no properties.
class Sender {
 public:
  Sender(const std::string& address, bool ownsRegistryName) {
    connection_ = dbus_connection_open_private(address.c_str(), nullptr);
    if (connection_ == nullptr) return;
    if (dbus_bus_register(connection_, nullptr) == FALSE ||
        (ownsRegistryName && dbus_bus_request_name(connection_, kRegistryName, DBUS_NAME_FLAG_DO_NOT_QUEUE, nullptr) !=
                                 DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER)) {
      dbus_connection_close(connection_);
      dbus_connection_unref(connection_);
      connection_ = nullptr;
    }
  }
  ~Sender() {
    if (connection_ == nullptr) return;
    dbus_connection_close(connection_);
    dbus_connection_unref(connection_);
  }
  bool ready() const { return connection_ != nullptr; }

  void childrenChanged(const std::string& application, const char* detail = "add", const char* path = rootPath,
                       const char* member = "ChildrenChanged") {
    DBusMessage* signal = dbus_message_new_signal(path, "org.a11y.atspi.Event.Object", member);
    DBusMessageIter it;
    dbus_message_iter_init_append(signal, &it);
    const dbus_int32_t index = 3;
    const dbus_int32_t unused = 0;
    dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &detail);
    dbus_message_iter_append_basic(&it, DBUS_TYPE_INT32, &index);
    dbus_message_iter_append_basic(&it, DBUS_TYPE_INT32, &unused);
    DBusMessageIter variant;
    DBusMessageIter app;
    dbus_message_iter_open_container(&it, DBUS_TYPE_VARIANT, "(so)", &variant);
    dbus_message_iter_open_container(&variant, DBUS_TYPE_STRUCT, nullptr, &app);
    const char* name = application.c_str();
    const char* object = rootPath;
    dbus_message_iter_append_basic(&app, DBUS_TYPE_STRING, &name);
    dbus_message_iter_append_basic(&app, DBUS_TYPE_OBJECT_PATH, &object);
    dbus_message_iter_close_container(&variant, &app);
    dbus_message_iter_close_container(&it, &variant);
    DBusMessageIter properties;
    dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "{sv}", &properties);
    dbus_message_iter_close_container(&it, &properties);
    dbus_connection_send(connection_, signal, nullptr);
    dbus_message_unref(signal);
    dbus_connection_flush(connection_);
  }

 private:
  DBusConnection* connection_ = nullptr;
};

// The applications the listener told of so far.
class Heard {
 public:
  RegistrySignals::Joined callback() {
    return [this](const std::vector<std::string>& applications) {
      {
        std::lock_guard lock(mutex_);
        for (const std::string& name : applications) names_.insert(name);
      }
      changed_.notify_all();
    };
  }
  bool has(const std::string& name) {
    std::lock_guard lock(mutex_);
    return names_.contains(name);
  }
  // Waits for the listener's thread, by one deadline.
  bool waitFor(const std::string& name, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return names_.contains(name); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::string> names_;
};

// The listener joins the bus on its own thread: until its rule is in place
// nothing reaches it. Joins are told until one is heard.
bool listening(Sender& registry, Heard& heard, const std::string& bus) {
  for (int i = 0; i < 100; ++i) {
    const std::string name = bus + "-probe-" + std::to_string(i);
    registry.childrenChanged(name);
    if (heard.waitFor(name, 50ms)) return true;
  }
  return false;
}

TEST(RegistrySignals, OnlyTheRegistrysWordOfAnApplicationTakenInCounts) {
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty()) << "no bus daemon";
  Sender registry(bus.address(), true);
  Sender other(bus.address(), false);
  ASSERT_TRUE(registry.ready() && other.ready()) << "the test's connections did not join the bus";
  Heard heard;
  RegistrySignals joins(heard.callback());
  joins.follow(bus.address(), 1);
  ASSERT_TRUE(listening(registry, heard, "first")) << "the listener never heard the registry";

  struct Case {
    const char* what;
    Sender* sender;
    const char* detail;
    const char* path;
    const char* member;
    bool heard;
  };
  const Case cases[] = {
      {"an application taken in", &registry, "add", rootPath, "ChildrenChanged", true},
      {"a detail with more after it", &registry, "add:system", rootPath, "ChildrenChanged", true},
      {"an application let go", &registry, "remove", rootPath, "ChildrenChanged", false},
      {"a child added inside an application", &registry, "add", "/org/a11y/atspi/accessible/42", "ChildrenChanged",
       false},
      {"another event of the root", &registry, "add", rootPath, "StateChanged", false},
      {"the same words from another connection", &other, "add", rootPath, "ChildrenChanged", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = ":case-" + std::to_string(++n);
    c.sender->childrenChanged(name, c.detail, c.path, c.member);
    // The registry's next word, behind the case's, closes it.
    const std::string closing = ":closing-" + std::to_string(n);
    registry.childrenChanged(closing);
    ASSERT_TRUE(heard.waitFor(closing)) << c.what << ": the listener stopped hearing";
    EXPECT_EQ(heard.has(name), c.heard) << c.what;
  }
}

// A bus started anew (its launcher restarted) is followed once the service
// has joined it: the listener leaves the old one and hears the new one.
TEST(RegistrySignals, TheBusTheServiceJoinedAnewIsFollowed) {
  auto first = std::make_unique<PrivateBus>();
  ASSERT_FALSE(first->address().empty()) << "no bus daemon";
  auto registry = std::make_unique<Sender>(first->address(), true);
  ASSERT_TRUE(registry->ready());
  Heard heard;
  RegistrySignals joins(heard.callback());
  joins.follow(first->address(), 1);
  ASSERT_TRUE(listening(*registry, heard, "first"));

  registry.reset();
  first.reset();
  PrivateBus second;
  ASSERT_FALSE(second.address().empty()) << "no bus daemon";
  Sender again(second.address(), true);
  ASSERT_TRUE(again.ready());
  joins.follow(second.address(), 2);
  EXPECT_TRUE(listening(again, heard, "second")) << "the new bus was not followed";
  joins.stop();
}

}  // namespace
}  // namespace quorbel::platform::atspi
