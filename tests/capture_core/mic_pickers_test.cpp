#include <gtest/gtest.h>

#include "capture_core/mic_pickers.h"

namespace quorbel::capture {
namespace {

MicCandidate real(std::uint32_t id) { return {id, false, false, false}; }
MicCandidate virt(std::uint32_t id) { return {id, true, false, false}; }
MicCandidate phone(std::uint32_t id) { return {id, false, true, false}; }
MicCandidate silent(std::uint32_t id) { return {id, false, false, true}; }

TEST(MicPickers, OwnerMicPrefersARealRunningDeviceAndNeverAPhone) {
  struct Case {
    const char* what;
    std::vector<MicCandidate> running;
    std::optional<std::uint32_t> expected;
  };
  const Case cases[] = {
      {"nothing runs", {}, std::nullopt},
      {"a real one after a virtual one", {virt(1), real(2)}, 2},
      {"only virtual ones: the first", {virt(3), virt(4)}, 3},
      {"only phones", {phone(5), phone(6)}, std::nullopt},
      {"a phone before a virtual one", {phone(7), virt(8)}, 8},
      {"silence is not consulted", {silent(9), real(10)}, 9},
  };
  for (const auto& c : cases) {
    const auto pick = pickOwnerMic(c.running);
    EXPECT_EQ(pick ? std::optional(pick->id) : std::nullopt, c.expected) << c.what;
  }
}

TEST(MicPickers, FallbackTakesTheDefaultUnlessItIsAPhoneOrSilent) {
  struct Case {
    const char* what;
    std::optional<MicCandidate> systemDefault;
    std::vector<MicCandidate> inputs;
    std::optional<std::uint32_t> expected;
  };
  const Case cases[] = {
      {"a virtual default is kept", virt(1), {real(2)}, 1},
      {"a phone default gives way to a real input", phone(3), {phone(3), virt(4), real(5)}, 5},
      {"a silent default gives way to a virtual input", silent(6), {silent(6), virt(7)}, 7},
      {"a phone default with only silent and phone inputs", phone(8), {silent(9), phone(8)},
       std::nullopt},
      {"no default: the first real input", std::nullopt, {virt(10), real(11), real(12)}, 11},
      {"nothing at all", std::nullopt, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pickFallbackMic(c.systemDefault, c.inputs), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace quorbel::capture
