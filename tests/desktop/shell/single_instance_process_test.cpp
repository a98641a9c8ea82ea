// A start beside the running copy, as two real processes over the
// application's single-instance code, while the running copy's main loop is
// held busy: each start is acted on at most once, and exactly once when its
// sender is told it was taken.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/shell/single_instance.h"
#include "tests/support/application_home.h"
#include "tests/support/spawned_process.h"
#include "tests/support/temp_dir.h"

namespace quorbel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::size_t linesWith(const std::string& text, const std::string& line) {
  std::istringstream in(text);
  std::size_t n = 0;
  for (std::string got; std::getline(in, got);) n += got == line;
  return n;
}

class SingleInstanceProcessTest : public ::testing::Test {
 protected:
  fs::path lock() const { return work / "single.lock"; }
  fs::path socket() const { return work / "single.sock"; }
  fs::path actions() const { return work / "actions"; }

  // The running copy, its output in `log`.
  std::unique_ptr<SpawnedProcess> serve(double busy, const std::string& when, const fs::path& log) {
    auto running = std::make_unique<SpawnedProcess>(
        SINGLE_INSTANCE_PEER,
        std::vector<std::string>{"serve", lock().string(), socket().string(), std::to_string(busy), when,
                                 actions().string()},
        std::vector<std::string>{}, log);
    EXPECT_TRUE(eventually([&] { return textSoFar(log).find("listening") != std::string::npos; }, 30s))
        << "the running copy never listened: " << textSoFar(log);
    return running;
  }

  // Once the running copy has handled a message sent after everything
  // else, it has handled everything else: its messages are handled in order.
  std::string actionsWhenSettled() {
    // Sent with the protocol's own sender, confirmed, from this process.
    EXPECT_TRUE(SingleInstance::send(socket(), SingleInstance::encodeReveal("settled"), 30.0))
        << "the closing reveal was not taken";
    EXPECT_TRUE(eventually([&] { return textSoFar(actions()).find("reveal settled") != std::string::npos; }, 60s))
        << "the running copy never handled the closing reveal: " << textSoFar(actions());
    return textSoFar(actions());
  }

  TempDir work;
};

// The loop busy in its first turn (a slow desktop service at launch) or
// later (any stall of the main thread), for less than, about and longer than
// a whole start's limit.
TEST_F(SingleInstanceProcessTest, AStartBesideABusyCopyIsActedOnOnceAndToldSo) {
  struct Case {
    double busy;
    const char* when;
  };
  const Case cases[] = {{3, "first"}, {5, "first"}, {8, "first"}, {5, "later"}};
  for (const Case& c : cases) {
    const std::string name = std::to_string(static_cast<int>(c.busy)) + "-" + c.when;
    SCOPED_TRACE(name + ": busy for seconds, in the loop's first turn or later");
    fs::remove(actions());
    auto running = serve(c.busy, c.when, work / (name + "-serve.log"));
    SpawnedProcess start(SINGLE_INSTANCE_PEER, {"send", lock().string(), socket().string(), "record"}, {},
                         work / (name + "-send.log"));
    const auto status = start.waitFor(60s);
    ASSERT_TRUE(status.has_value()) << "the start never ended";
    const std::string done = actionsWhenSettled();
    // Answered off the busy loop, the start is never turned away.
    EXPECT_EQ(*status, 0) << textSoFar(work / (name + "-send.log"));
    EXPECT_EQ(linesWith(done, "action record"), *status == 0 ? 1u : 0u) << done;
    EXPECT_EQ(running->stop(), 0) << textSoFar(work / (name + "-serve.log"));
  }
}

// A sender that is not told its message was taken never has it acted on: it
// went before being asked, never confirmed, or confirmed something else. One
// that confirms has it acted on once.
TEST_F(SingleInstanceProcessTest, OnlyAConfirmedMessageIsActedOn) {
  struct Case {
    const char* label;
    std::string confirmation;  // empty: closes once asked
    bool closeFirst;           // closes before it can be asked
    std::size_t acted;
  };
  const Case cases[] = {
      {"confirmed", SingleInstance::kConfirmed, false, 1},
      {"gone once asked", "", false, 0},
      {"gone before asked", "", true, 0},
      {"another answer", "no!", false, 0},
  };
  auto running = serve(0, "first", work / "serve.log");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove(actions());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket().c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    const std::string message = SingleInstance::encodeAction("record");
    ASSERT_EQ(::send(fd, message.data(), message.size(), MSG_NOSIGNAL), static_cast<ssize_t>(message.size()));
    if (!c.closeFirst) {
      char asked[8] = {};
      timeval limit{30, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
      ASSERT_EQ(::recv(fd, asked, sizeof(asked), 0), static_cast<ssize_t>(std::strlen(SingleInstance::kConfirmAsked)));
      EXPECT_STREQ(asked, SingleInstance::kConfirmAsked);
      if (!c.confirmation.empty()) {
        ::send(fd, c.confirmation.data(), c.confirmation.size(), MSG_NOSIGNAL);
      }
    }
    ::close(fd);
    const std::string done = actionsWhenSettled();
    EXPECT_EQ(linesWith(done, "action record"), c.acted) << done;
  }
  EXPECT_EQ(running->stop(), 0) << textSoFar(work / "serve.log");
}

}  // namespace
}  // namespace quorbel::test
