#include "ffi/panic.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "quorbel/qor.h"

namespace quorbel::core {
namespace {

// Runs inside the dying child: shows on stderr that the hook saw the text.
void echoingHook(const char* text) { std::fprintf(stderr, "крючок получил [%s]\n", text); }

TEST(PanicDeathTest, WritesTheTextRunsTheHookAndAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        qor_set_panic_handler(echoingHook);
        panic(std::string_view("индекс вне диапазона"), "src/session/x.cpp", 42);
      },
      "ядро: индекс вне диапазона \\(src/session/x.cpp:42\\)\n"
      "крючок получил \\[ядро: индекс вне диапазона \\(src/session/x.cpp:42\\)\\]");
}

TEST(PanicDeathTest, ExceptionsLeavingAnExportedBodyArePanicsThere) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        qor_set_panic_handler(echoingHook);
        QUORBEL_CORE_GUARDED([]() -> int { throw std::runtime_error("сломалось"); });
      },
      "крючок получил \\[ядро: сломалось \\(.*panic_test.cpp:[0-9]+\\)\\]");
  EXPECT_DEATH(
      {
        qor_set_panic_handler(echoingHook);
        QUORBEL_CORE_GUARDED([]() -> int { throw 7; });
      },
      "крючок получил \\[ядро: паника без текста \\(.*panic_test.cpp:[0-9]+\\)\\]");
}

TEST(PanicDeathTest, WithoutAHookThePanicStillAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        qor_set_panic_handler(nullptr);
        panic(std::nullopt, "f.cpp", 1);
      },
      "ядро: паника без текста \\(f.cpp:1\\)");
}

TEST(Panic, GuardedBodiesPassTheirResultThrough) {
  EXPECT_EQ(QUORBEL_CORE_GUARDED([] { return 41 + 1; }), 42);
}

}  // namespace
}  // namespace quorbel::core
