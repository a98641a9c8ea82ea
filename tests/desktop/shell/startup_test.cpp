// The road `main` takes for its arguments, the seconds rule, the lock and
// the running copy's socket.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include "desktop/shell/mode_table.h"
#include "desktop/shell/single_instance.h"
#include "tests/support/temp_dir.h"

namespace quorbel {
namespace {

using Kind = Road::Kind;

TEST(ModeTable, HasTheTwentyEightWordsInOrder) {
  const auto& rows = modeTable();
  EXPECT_EQ(rows.front().word, "ffitest");
  EXPECT_EQ(rows[9].word, "sitetest");
  EXPECT_EQ(rows.back().word, "singlecheck");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    for (std::size_t j = i + 1; j < rows.size(); ++j) EXPECT_NE(rows[i].word, rows[j].word);
  }
}

TEST(ModeTable, ParseSecondsConsumesTheWholeTextInThePosixLocale) {
  struct Case {
    std::string text;
    std::optional<double> expected;
  };
  const Case cases[] = {
      {"2.5", 2.5},  {"0", 0.0},      {"-3", -3.0},    {"1e1", 10.0},
      {"abc", {}},   {" 3", {}},      {"3 ", {}},      {"", {}},
      {"2,5", {}},   {"\t1", {}},     {"0x10", 16.0},  {"4s", {}},
      {"inf", {}},   {"nan", {}},     {"1e999", {}},   {"-inf", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parseSeconds(c.text), c.expected) << '"' << c.text << '"';
}

TEST(ModeTable, AWordWithoutItsHandlerEndsWithTwoAndALine) {
  // A dispatch table of this test's own: one word built, one not.
  ModeHandlers handlers;
  std::vector<std::string> ran;
  handlers.set("mictest", [&](const ModeArgs& args) {
    ran.push_back("mictest " + std::to_string(args.seconds));
    return 0;
  });
  std::FILE* err = std::tmpfile();
  ASSERT_NE(err, nullptr);
  ModeArgs args;
  args.seconds = 4;
  EXPECT_EQ(handlers.dispatch("mictest", args, {}, err), 0);
  EXPECT_EQ(handlers.dispatch("iconcheck", args, {}, err), kModeMissingStatus);
  // The frame runs around the handler only when there is one.
  int framed = 0;
  const ModeHandlers::Frame frame = [&](const ModeHandler& handler, const ModeArgs& a) {
    ++framed;
    handler(a);
    return 7;
  };
  EXPECT_EQ(handlers.dispatch("mictest", args, frame, err), 7);
  EXPECT_EQ(handlers.dispatch("sitetest", args, frame, err), kModeMissingStatus);
  EXPECT_EQ(framed, 1);
  EXPECT_EQ(ran, (std::vector<std::string>{"mictest 4.000000", "mictest 4.000000"}));
  std::rewind(err);
  char text[512] = {};
  const std::size_t n = std::fread(text, 1, sizeof(text) - 1, err);
  std::fclose(err);
  EXPECT_EQ(std::string(text, n),
            "quorbel: режим «iconcheck» в этой сборке не собран\n"
            "quorbel: режим «sitetest» в этой сборке не собран\n");
}

TEST(ModeTable, ChooseRoad) {
  struct Case {
    std::vector<std::string> argv;
    Kind kind;
    std::string word;  // for a mode
    double seconds;
  };
  const Case cases[] = {
      {{"q"}, Kind::app, "", 0},
      {{"q", "mutetest"}, Kind::mode, "mutetest", 4},
      {{"q", "mutetest", "2.5"}, Kind::mode, "mutetest", 2.5},
      {{"q", "mutetest", "abc"}, Kind::mode, "mutetest", 4},
      {{"q", "mutetest", " 3"}, Kind::mode, "mutetest", 4},
      {{"q", "selftest"}, Kind::mode, "selftest", 8},
      {{"q", "storerec", "0"}, Kind::mode, "storerec", 0},
      {{"q", "axwatch", "com.x", "x", "out"}, Kind::mode, "axwatch", 20},
      {{"q", "axwatch", "com.x", "7", "out"}, Kind::mode, "axwatch", 7},
      {{"q", "sitetest", "x", "out"}, Kind::mode, "sitetest", 15},
      {{"q", "sitetest", "3", "out", "more"}, Kind::mode, "sitetest", 3},
      // A mode word with too few arguments, an unknown word, a wrong case.
      {{"q", "axcheck"}, Kind::appUnlocked, "", 0},
      {{"q", "axclick", "a", "b"}, Kind::appUnlocked, "", 0},
      {{"q", "nonsense"}, Kind::appUnlocked, "", 0},
      {{"q", "MUTETEST"}, Kind::appUnlocked, "", 0},
      {{"q", "https://example.com"}, Kind::appUnlocked, "", 0},
      {{"q", "quorbel://auth/callback?code=1"}, Kind::callback, "", 0},
      {{"q", "quorbel://x", "extra"}, Kind::appUnlocked, "", 0},
      // What every program answers by itself.
      {{"q", "--help"}, Kind::help, "", 0},
      {{"q", "-h"}, Kind::help, "", 0},
      {{"q", "--help", "more"}, Kind::help, "", 0},
      {{"q", "--version"}, Kind::version, "", 0},
      // Options it does not know, wherever they stand; a mode takes its own.
      {{"q", "--HELP"}, Kind::usage, "", 0},
      {{"q", "-help"}, Kind::usage, "", 0},
      {{"q", "--verbose"}, Kind::usage, "", 0},
      {{"q", "background", "--verbose"}, Kind::usage, "", 0},
      {{"q", "-"}, Kind::usage, "", 0},
      {{"q", "sitetest", "x", "-out"}, Kind::mode, "sitetest", 15},
  };
  for (const Case& c : cases) {
    const Road road = chooseRoad(c.argv);
    const std::string label = c.argv.size() > 1 ? c.argv[1] : "(none)";
    EXPECT_EQ(road.kind, c.kind) << label;
    if (c.kind == Kind::mode) {
      EXPECT_EQ(modeTable()[static_cast<std::size_t>(road.row)].word, c.word) << label;
      EXPECT_DOUBLE_EQ(road.args.seconds, c.seconds) << label;
      EXPECT_EQ(road.args.args.size(), c.argv.size() - 2) << label;
    }
    if (c.kind == Kind::callback) {
      EXPECT_EQ(road.callback, c.argv[1]);
    }
    if (c.kind == Kind::usage) {
      EXPECT_EQ(road.option, c.argv.back());
    }
  }
}

// ---- the lock ----

class ClaimTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Locks taken here are let go so that the next case starts clean.
    if (SingleInstance::heldDescriptor() >= 0) ::close(SingleInstance::heldDescriptor());
  }
  test::TempDir dir;
  std::vector<double> pauses;
  SingleInstance::Pause pause = [this](double s) { pauses.push_back(s); };
};

TEST_F(ClaimTest, FirstCopyTakesTheLockAtOnceAndLeavesAnEmptyFile) {
  const auto path = dir / "single.lock";
  EXPECT_EQ(SingleInstance::claim(path, 4, pause), SingleInstance::Claim::mine());
  EXPECT_TRUE(pauses.empty());
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_GE(SingleInstance::heldDescriptor(), 0);
  EXPECT_TRUE(::fcntl(SingleInstance::heldDescriptor(), F_GETFD) & FD_CLOEXEC);
  // Named once the holder says so.
  SingleInstance::nameHolder();
  std::ostringstream text;
  text << std::ifstream(path).rdbuf();
  EXPECT_EQ(text.str(), std::to_string(::getpid()) + "\n");
  EXPECT_EQ(SingleInstance::lockHolder(path, dir / "no-locks-table"), ::getpid());
}

TEST_F(ClaimTest, HeldLockIsBusyAfterFourTriesAndThreePauses) {
  const auto path = dir / "single.lock";
  ASSERT_EQ(SingleInstance::claim(path, 1), SingleInstance::Claim::mine());
  const int first = SingleInstance::heldDescriptor();
  EXPECT_EQ(SingleInstance::claim(path, 4, pause), SingleInstance::Claim::busy());
  EXPECT_EQ(pauses, (std::vector<double>{0.4, 0.4, 0.4}));
  EXPECT_EQ(SingleInstance::heldDescriptor(), first);
}

TEST_F(ClaimTest, NonPositiveAttemptsTryOnce) {
  const auto path = dir / "single.lock";
  ASSERT_EQ(SingleInstance::claim(path, 1), SingleInstance::Claim::mine());
  for (int attempts : {0, -3}) {
    EXPECT_EQ(SingleInstance::claim(path, attempts, pause), SingleInstance::Claim::busy());
  }
  EXPECT_TRUE(pauses.empty());
}

TEST_F(ClaimTest, UnusableFilesAreUnavailableAfterOneTry) {
  EXPECT_EQ(SingleInstance::claim(dir / "missing" / "single.lock", 4, pause),
            SingleInstance::Claim::unavailable(std::string("файл метки не открыть: ") +
                                               std::strerror(ENOENT)));
  // A link planted where the lock goes is not followed.
  std::filesystem::create_symlink(dir / "elsewhere", dir / "linked.lock");
  EXPECT_EQ(SingleInstance::claim(dir / "linked.lock", 4, pause),
            SingleInstance::Claim::unavailable(std::string("файл метки не открыть: ") +
                                               std::strerror(ELOOP)));
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
  EXPECT_TRUE(pauses.empty());
  EXPECT_EQ(SingleInstance::Claim::unavailable("x").describe(), "unavailable(\"x\")");
}

TEST(SingleCheck, PassesAndLeavesNoFileBehind) {
  const auto [ok, line] = SingleInstance::selfCheck();
  EXPECT_TRUE(ok) << line;
  EXPECT_EQ(line, "singlecheck: метка работает — занятую вторая копия не берёт, освобождённую берёт");
  EXPECT_EQ(SingleInstance::heldDescriptor(), -1);
}

// ---- a start beside the copy that holds the lock ----

// The running copy is this process's other descriptor on the lock (a lock
// taken with flock belongs to the open file), so the kernel's lock table
// names this process as its holder. Time is the test's: a hand-over that
// gets no answer takes the seconds it was given.
class StartBesideTest : public ::testing::Test {
 protected:
  StartBesideTest() {
    running = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_EQ(::flock(running, LOCK_EX | LOCK_NB), 0);
  }
  ~StartBesideTest() override {
    if (running >= 0) ::close(running);
  }

  test::TempDir dir;
  std::filesystem::path lock = dir / "single.lock";
  int running = -1;
  const std::int32_t self = static_cast<std::int32_t>(::getpid());
};

TEST_F(StartBesideTest, TheLockTableNamesTheHolder) {
  EXPECT_EQ(SingleInstance::lockHolder(lock), self);
  EXPECT_EQ(SingleInstance::lockHolder(dir / "missing.lock"), std::nullopt);
  ::close(running);
  running = -1;
  EXPECT_EQ(SingleInstance::lockHolder(lock), std::nullopt);

  // As the kernel writes its table: waiters, POSIX locks and other files
  // name no holder of this one.
  struct stat facts {};
  ASSERT_EQ(::stat(lock.c_str(), &facts), 0);
  char file[64];
  std::snprintf(file, sizeof(file), "%02x:%02x:%llu", major(facts.st_dev), minor(facts.st_dev),
                static_cast<unsigned long long>(facts.st_ino));
  const std::string other = "fd:07:1";
  const std::string table = "1: POSIX  ADVISORY  WRITE 11 " + std::string(file) + " 0 EOF\n" +
                            "2: FLOCK  ADVISORY  WRITE 12 " + other + " 0 EOF\n" +
                            "2: -> FLOCK  ADVISORY  WRITE 13 " + std::string(file) + " 0 EOF\n" +
                            "3: FLOCK  ADVISORY  WRITE 4242 " + std::string(file) + " 0 EOF\n";
  const auto locks = dir / "locks";
  std::ofstream(locks) << table;
  EXPECT_EQ(SingleInstance::lockHolder(lock, locks), 4242);
}

// Where the lock table lists the file under another device than `stat`
// reports (a btrfs subvolume), the holder is the process the file names,
// while that process has it open.
TEST_F(StartBesideTest, TheLockFileNamesItsHolderWhileItHasTheFileOpen) {
  const auto noTable = dir / "empty-locks";
  std::ofstream(noTable).close();
  EXPECT_EQ(SingleInstance::lockHolder(lock, noTable), std::nullopt) << "an empty file names nobody";
  struct Case {
    std::string text;
    std::optional<std::int32_t> holder;
  };
  const Case cases[] = {
      {std::to_string(self) + "\n", self},
      {std::to_string(self), self},
      // A copy that went, and whatever else may be left there.
      {"999999999\n", std::nullopt},
      {"1\n", std::nullopt},
      {"x" + std::to_string(self), std::nullopt},
      {std::to_string(self) + "0", std::nullopt},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(::ftruncate(running, 0), 0);
    ASSERT_EQ(::pwrite(running, c.text.data(), c.text.size(), 0), static_cast<ssize_t>(c.text.size()));
    EXPECT_EQ(SingleInstance::lockHolder(lock, noTable), c.holder) << c.text;
  }
  ::close(running);
  running = -1;
  std::ofstream(lock) << self;
  EXPECT_EQ(SingleInstance::lockHolder(lock, noTable), std::nullopt) << "named, but the file is open nowhere";
}

TEST_F(StartBesideTest, TheQuittingMarkHoldsThePidAndNothingElseCounts) {
  EXPECT_EQ(SingleInstance::quittingMark(lock), std::nullopt);
  SingleInstance::markQuitting(lock);
  EXPECT_EQ(SingleInstance::quittingMark(lock), self);
  SingleInstance::clearQuittingMark(lock);
  EXPECT_FALSE(std::filesystem::exists(SingleInstance::quittingMarkPath(lock)));
  for (const char* text : {"", "abc", "12x", "-5", "99999999999"}) {
    std::ofstream(SingleInstance::quittingMarkPath(lock)) << text;
    EXPECT_EQ(SingleInstance::quittingMark(lock), std::nullopt) << text;
  }
}

TEST_F(StartBesideTest, WaitsOnlyForACopyThatSaysItQuitsAndNeverPastTheLimit) {
  using K = SingleInstance::Beside::Kind;
  struct Case {
    const char* label;
    int answersAtTry;     // the hand-over taken at this try (1-based); 0 never
    bool answersAtOnce;   // a failed hand-over takes no time (nobody listens)
    bool marked;          // the holder marked itself quitting before the start
    double letsGoAt;      // the holder lets go of the lock then; <0 never
    std::int32_t markPid; // 0: the holder's own
    bool tableShowsHolder;
    K kind;
    bool quitting;
    int sendsAtMost;
  };
  const double limit = SingleInstance::kStartWaitSeconds;
  const Case cases[] = {
      {"the running copy answers", 1, false, false, -1, 0, true, K::handedOver, false, 1},
      {"stopped, then it resumes and answers", 3, false, false, -1, 0, true, K::handedOver, false, 3},
      {"stopped or hung for good", 0, false, false, -1, 0, true, K::stuck, false, 4},
      {"not listening, and never lets go", 0, true, false, -1, 0, true, K::stuck, false, 100},
      {"not listening, then gone", 0, true, false, 2.0, 0, true, K::claimed, false, 100},
      {"quitting, gone within the limit", 0, true, true, 3.5, 0, true, K::claimed, true, 1},
      {"quitting for longer than the limit", 0, true, true, -1, 0, true, K::stuck, true, 1},
      {"a mark left by another process", 0, false, true, -1, 1, true, K::stuck, false, 4},
      {"quitting, the lock table silent", 0, true, true, 3.5, 0, false, K::claimed, true, 1},
      {"a dead process's mark, the lock table silent", 0, false, true, -1, 999999999, false, K::stuck, false, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (running < 0) {
      running = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_EQ(::flock(running, LOCK_EX | LOCK_NB), 0);
    }
    SingleInstance::clearQuittingMark(lock);
    if (c.marked) std::ofstream(SingleInstance::quittingMarkPath(lock)) << (c.markPid ? c.markPid : self);

    double t = 0;
    const auto letGo = [&] {
      if (c.letsGoAt >= 0 && t >= c.letsGoAt && running >= 0) {
        ::close(running);
        running = -1;
      }
    };
    int sends = 0;
    std::vector<double> told;
    SingleInstance::BesideWaits waits;
    waits.now = [&] { return t; };
    waits.pause = [&](double seconds) {
      EXPECT_GT(seconds, 0);
      t += seconds;
      letGo();
    };
    waits.onQuitting = [&](std::int32_t pid) { told.push_back(pid); };
    if (!c.tableShowsHolder) waits.locksFile = dir / "no-lock-table";
    const auto found = SingleInstance::startBeside(
        lock,
        [&](double seconds) {
          ++sends;
          EXPECT_LE(seconds, SingleInstance::kAnswerSeconds);
          EXPECT_LE(t + seconds, limit + 1e-9) << "a hand-over past the limit";
          if (sends == c.answersAtTry) return true;
          if (!c.answersAtOnce) t += seconds;
          letGo();
          return false;
        },
        limit, waits);
    EXPECT_EQ(found.kind, c.kind);
    EXPECT_EQ(found.quitting, c.quitting);
    EXPECT_LE(t, limit + 1e-9) << "every wait ends by the one limit";
    EXPECT_LE(sends, c.sendsAtMost) << "a copy that said it quits is not asked again";
    EXPECT_EQ(told.size(), c.quitting ? 1u : 0u);
    if (c.kind == K::stuck && c.tableShowsHolder) {
      EXPECT_EQ(found.holder, self) << "the message names who holds the lock";
      EXPECT_GE(t, limit - 0.5) << "it tried for the whole limit";
    }
    if (c.kind == K::claimed) {
      EXPECT_EQ(found.claim, SingleInstance::Claim::mine());
      ::close(SingleInstance::heldDescriptor());
    }
  }
}

// ---- the socket ----

TEST(SocketMessages, DecodeAcceptsOnlyOurTwoShapes) {
  using K = SingleInstance::Message::Kind;
  struct Case {
    std::string bytes;
    K kind;
    std::string value;
  };
  const Case cases[] = {
      {SingleInstance::encodeReveal("1.4+57"), K::reveal, "1.4+57"},
      {SingleInstance::encodeReveal(""), K::reveal, ""},
      {SingleInstance::encodeCallback("quorbel://auth?code=x"), K::callback, "quorbel://auth?code=x"},
      {SingleInstance::encodeCallback("https://evil.example/"), K::invalid, ""},
      {R"({"reveal": 5})", K::invalid, ""},
      {R"({"reveal": "a", "callback": "quorbel:x"})", K::invalid, ""},
      {R"({"open": "x"})", K::invalid, ""},
      {"not json", K::invalid, ""},
      {"", K::invalid, ""},
      {SingleInstance::encodeReveal("1.4") + std::string(3, '\0'), K::invalid, ""},
      {SingleInstance::encodeReveal(std::string(5000, 'a')), K::invalid, ""},
  };
  for (const Case& c : cases) {
    const auto message = SingleInstance::decodeMessage(c.bytes);
    EXPECT_EQ(message.kind, c.kind) << c.bytes.substr(0, 60);
    EXPECT_EQ(message.value, c.value);
  }
}

class SocketTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static int argc = 1;
    static char name[] = "startup_test";
    static char* argv[] = {name, nullptr};
    if (QCoreApplication::instance() == nullptr) new QCoreApplication(argc, argv);
  }

  // Sends from a worker (the sender waits for the listener, which needs
  // this thread's loop) and spins the loop until it is done.
  bool sendAndSpin(const std::string& message) {
    std::atomic<bool> done{false};
    bool ok = false;
    std::thread sender([&] {
      ok = SingleInstance::send(path, message);
      done = true;
    });
    QElapsedTimer timer;
    timer.start();
    while (!done && timer.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    sender.join();
    QCoreApplication::processEvents();
    return ok;
  }

  test::TempDir dir;
  std::filesystem::path path = dir / "single.sock";
  std::vector<std::string> reveals;
  std::vector<std::string> callbacks;
  SingleInstance::Listener listener{[this](const std::string& b) { reveals.push_back(b); },
                                    [this](const std::string& a) { callbacks.push_back(a); }};
};

TEST_F(SocketTest, RevealAndCallbackReachTheirHandlers) {
  ASSERT_TRUE(listener.listen(path));
  EXPECT_TRUE(sendAndSpin(SingleInstance::encodeReveal("1.0+2")));
  EXPECT_TRUE(sendAndSpin(SingleInstance::encodeCallback("quorbel://cb?code=abc")));
  EXPECT_EQ(reveals, (std::vector<std::string>{"1.0+2"}));
  EXPECT_EQ(callbacks, (std::vector<std::string>{"quorbel://cb?code=abc"}));
}

TEST_F(SocketTest, BadMessagesAreDroppedAndTheListenerGoesOn) {
  ASSERT_TRUE(listener.listen(path));
  sendAndSpin("garbage");
  sendAndSpin(SingleInstance::encodeCallback("file:///etc/passwd"));
  // Oversized: the sender refuses it; a raw writer is cut off by the listener.
  EXPECT_FALSE(SingleInstance::send(path, std::string(5000, 'x')));
  {
    std::atomic<bool> done{false};
    std::thread raw([&] {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strcpy(address.sun_path, path.c_str());
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
        const std::string big = "{\"reveal\":\"" + std::string(8000, 'a') + "\"}";
        (void)::send(fd, big.data(), big.size(), MSG_NOSIGNAL);
      }
      ::close(fd);
      done = true;
    });
    QElapsedTimer timer;
    timer.start();
    while (!done && timer.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    raw.join();
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  EXPECT_TRUE(reveals.empty());
  EXPECT_TRUE(callbacks.empty());
  EXPECT_TRUE(sendAndSpin(SingleInstance::encodeReveal("")));
  EXPECT_EQ(reveals, (std::vector<std::string>{""}));
}

TEST_F(SocketTest, AStaleSocketFileIsReplacedAndNoCopyMeansNoDelivery) {
  EXPECT_FALSE(SingleInstance::send(path, SingleInstance::encodeReveal("x"), 0.2));
  {
    // A socket file left by a copy that died.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);
  }
  EXPECT_FALSE(SingleInstance::send(path, SingleInstance::encodeReveal("x"), 0.2));
  ASSERT_TRUE(listener.listen(path));
  EXPECT_TRUE(sendAndSpin(SingleInstance::encodeReveal("y")));
  EXPECT_EQ(reveals, (std::vector<std::string>{"y"}));
}

TEST_F(SocketTest, AListenerThatClosedOrReadsWithoutAnsweringTookNothing) {
  // A copy on its way out: it reads what comes and closes without taking it.
  {
    const int server = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(server, 1), 0);
    std::thread quitting([server] {
      const int peer = ::accept(server, nullptr, nullptr);
      char buffer[4096];
      while (::recv(peer, buffer, sizeof(buffer), 0) > 0) {
      }
      ::close(peer);
    });
    EXPECT_FALSE(SingleInstance::send(path, SingleInstance::encodeReveal("x")));
    quitting.join();
    ::close(server);
    std::filesystem::remove(path);
  }
  // Ours, once closed at the start of quitting: no socket, nothing handled.
  ASSERT_TRUE(listener.listen(path));
  EXPECT_TRUE(sendAndSpin(SingleInstance::encodeReveal("before")));
  listener.close();
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(sendAndSpin(SingleInstance::encodeReveal("after")));
  EXPECT_EQ(reveals, (std::vector<std::string>{"before"}));
}

// The copy quits as a message is taken: the loop that would hand it on never
// turns again. A sender told its message was taken has it acted on before
// the listener is gone; one that confirms too late is refused.
TEST_F(SocketTest, ClosingActsOnWhatItsSendersConfirmedAndRefusesTheRest) {
  enum class Confirms { andSeesTheEnd, thenTheCopyCloses, afterTheCopyClosed };
  struct Case {
    const char* name;
    Confirms confirms;
    bool handled;
  };
  const Case cases[] = {
      {"sender saw its connection end", Confirms::andSeesTheEnd, true},
      {"copy closes right after the confirmation", Confirms::thenTheCopyCloses, true},
      {"confirmation after the copy closed", Confirms::afterTheCopyClosed, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reveals.clear();
    ASSERT_TRUE(listener.listen(path));
    bool told = false;
    if (c.confirms == Confirms::andSeesTheEnd) {
      // No loop turn in between, as when quitting began meanwhile.
      std::thread sender([&] { told = SingleInstance::send(path, SingleInstance::encodeReveal("last")); });
      sender.join();
    } else {
      std::promise<void> asked;
      std::promise<void> closed;
      std::thread sender([&] {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path.c_str());
        const std::string message = SingleInstance::encodeReveal("last");
        std::string question;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
            ::send(fd, message.data(), message.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(message.size())) {
          pollfd wait{fd, POLLIN, 0};
          char got[8];
          while (question.size() < 3 && ::poll(&wait, 1, 5000) == 1) {
            const ssize_t n = ::recv(fd, got, sizeof(got), 0);
            if (n <= 0) break;
            question.append(got, static_cast<std::size_t>(n));
          }
        }
        const auto confirm = [&] {
          return question == SingleInstance::kConfirmAsked &&
                 ::send(fd, SingleInstance::kConfirmed, 3, MSG_NOSIGNAL) == 3;
        };
        if (c.confirms == Confirms::thenTheCopyCloses) told = confirm();
        asked.set_value();
        closed.get_future().wait_for(std::chrono::seconds(10));
        if (c.confirms == Confirms::afterTheCopyClosed) told = confirm();
        ::close(fd);
      });
      const bool reached = asked.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
      listener.close();
      closed.set_value();
      sender.join();
      ASSERT_TRUE(reached) << "the sender never got the question";
    }
    listener.close();
    EXPECT_EQ(told, c.handled);
    EXPECT_EQ(reveals, c.handled ? std::vector<std::string>{"last"} : std::vector<std::string>{});
    // Whatever the loop still had queued hands nothing on twice.
    QCoreApplication::processEvents();
    EXPECT_EQ(reveals.size(), c.handled ? 1u : 0u);
  }
}

}  // namespace
}  // namespace quorbel
