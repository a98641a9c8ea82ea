#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "headers.h"
#include "storage.h"
#include "timeline.h"
#include "upload/fingerprint.h"

namespace quorbel::core {
namespace {

std::string sha256(const std::vector<std::string>& pieces) {
  upload::Sha256Stream stream;
  for (const auto& piece : pieces) stream.update(piece);
  return std::move(stream).finish();
}

TEST(Sha256Stream, KnownDigests) {
  EXPECT_EQ(sha256({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256({"abc"}), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256({"a", "b", "c"}), sha256({"abc"}));
  EXPECT_EQ(sha256({"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"}),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  upload::Sha256Stream million;
  const std::string chunk(1000, 'a');
  for (int i = 0; i < 1000; ++i) million.update(chunk);
  EXPECT_EQ(million.bytesFed(), 1'000'000u);
  EXPECT_EQ(std::move(million).finish(),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256Stream, SplitsAtAnyPointGiveTheSameDigest) {
  // Lengths around the 64-byte block and the 56-byte padding boundary.
  for (std::size_t length : {55u, 56u, 63u, 64u, 65u, 119u, 120u, 128u, 200u}) {
    std::string data(length, '\0');
    for (std::size_t i = 0; i < length; ++i) data[i] = static_cast<char>(i * 7 + 3);
    const std::string whole = sha256({data});
    for (std::size_t cut = 0; cut <= length; cut += 9) {
      EXPECT_EQ(sha256({data.substr(0, cut), "", data.substr(cut)}), whole)
          << length << " cut at " << cut;
    }
  }
}

TEST(DiskGate, RequiredFreeSpaceAndVerdict) {
  using storage::DiskVerdict;
  EXPECT_EQ(storage::requiredFreeBytes(0), 0u);
  EXPECT_EQ(storage::requiredFreeBytes(10'000'000'000), 1'000'000'000u);
  EXPECT_EQ(storage::requiredFreeBytes(1'000'000'000'000), 2'147'483'648u);
  EXPECT_EQ(storage::requiredFreeBytes(9), 0u);
  EXPECT_EQ(storage::requiredFreeBytes(UINT64_MAX), 2'147'483'648u);

  constexpr uint64_t GiB = 1ull << 30;
  struct Case {
    uint64_t free, capacity, queued;
    DiskVerdict verdict;
  } const cases[] = {
      {500 * GiB, 1000 * GiB, 5 * GiB, DiskVerdict::QueueFull},
      {500 * GiB, 1000 * GiB, 5 * GiB - 1, DiskVerdict::MayRecord},
      {2 * GiB - 1, 1000 * GiB, 0, DiskVerdict::DiskFull},
      {2 * GiB, 1000 * GiB, 0, DiskVerdict::MayRecord},
      {1, 1000 * GiB, 100 * GiB, DiskVerdict::DiskFull},
      {0, 0, 0, DiskVerdict::MayRecord},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(storage::canRecord(c.free, c.capacity, c.queued), c.verdict)
        << c.free << " " << c.capacity << " " << c.queued;
  }
}

std::vector<float> samples(std::size_t n, float value) { return std::vector<float>(n, value); }

TEST(Timeline, HandsOutFramesBothChannelsCovered) {
  Timeline timeline;
  timeline.put(0, 0, samples(4, 0.5f));
  EXPECT_TRUE(timeline.takeReady().empty());
  timeline.put(1, 0, samples(2, -0.25f));
  EXPECT_EQ(timeline.takeReady(), (std::vector<float>{0.5f, -0.25f, 0.5f, -0.25f}));
  EXPECT_EQ(timeline.base(), 2u);
  timeline.markSilence(1, 4);
  EXPECT_EQ(timeline.takeReady(), (std::vector<float>{0.5f, 0.0f, 0.5f, 0.0f}));
  EXPECT_EQ(timeline.base(), 4u);
  EXPECT_EQ(timeline.peak(0), 0.5f);
  EXPECT_EQ(timeline.peak(1), 0.25f);
}

TEST(Timeline, LateChunkIsShiftedToTheBaseNotClipped) {
  Timeline timeline;
  timeline.put(0, 0, samples(2, 0.0f));
  timeline.put(1, 0, samples(2, 0.0f));
  ASSERT_EQ(timeline.takeReady().size(), 4u);
  timeline.put(0, 1, std::vector<float>{0.1f, 0.2f, 0.3f});  // starts before base 2
  EXPECT_EQ(timeline.end(0), 5u);
  timeline.markSilence(1, 5);
  EXPECT_EQ(timeline.takeReady(), (std::vector<float>{0.1f, 0.0f, 0.2f, 0.0f, 0.3f, 0.0f}));
}

TEST(Timeline, GapsAreZeroAndSilenceNeverShrinks) {
  Timeline timeline;
  timeline.put(0, 2, std::vector<float>{1.0f});
  timeline.put(1, 0, samples(3, 0.5f));
  EXPECT_EQ(timeline.takeReady(),
            (std::vector<float>{0.0f, 0.5f, 0.0f, 0.5f, 1.0f, 0.5f}));
  timeline.put(0, 3, samples(3, 0.5f));
  timeline.markSilence(0, 4);  // already covered: nothing happens
  EXPECT_EQ(timeline.end(0), 6u);
}

TEST(Timeline, PositionsBeyondTheLookAheadAreRefused) {
  Timeline timeline;
  timeline.put(0, Timeline::kLookAhead + 1, std::vector<float>{1.0f});
  EXPECT_EQ(timeline.end(0), 0u);
  EXPECT_EQ(timeline.bufferedFrames(), 0u);
  EXPECT_EQ(timeline.peak(0), 0.0f);

  timeline.put(0, Timeline::kLookAhead, std::vector<float>{1.0f});
  EXPECT_EQ(timeline.end(0), Timeline::kLookAhead + 1);
}

TEST(Timeline, BadPositionsCannotGrowTheBufferWithoutBound) {
  Timeline timeline;
  timeline.put(0, 0, samples(10, 0.1f));
  timeline.put(1, 0, samples(10, 0.1f));
  ASSERT_EQ(timeline.takeReady().size(), 20u);

  // Far positions, near-wrap positions and a bad channel change nothing.
  timeline.markSilence(1, UINT64_MAX);
  timeline.markSilence(0, 10 + Timeline::kLookAhead + 1);
  timeline.put(0, UINT64_MAX, samples(4, 1.0f));
  timeline.put(0, UINT64_MAX - 2, samples(4, 1.0f));
  timeline.put(2, 10, samples(4, 1.0f));
  timeline.markSilence(7, 20);
  EXPECT_EQ(timeline.bufferedFrames(), 0u);
  EXPECT_EQ(timeline.end(0), 10u);
  EXPECT_EQ(timeline.end(1), 10u);
  EXPECT_EQ(timeline.peak(0), 0.1f);

  // The window moves with the base.
  timeline.markSilence(1, 10 + Timeline::kLookAhead);
  EXPECT_EQ(timeline.end(1), 10 + Timeline::kLookAhead);
}

TEST(RequestHeaders, ExtraThenTokenThenTag) {
  using headers::Header;
  const std::vector<Header> extra = {{"Content-Type", "application/json"},
                                     {"X-CLIENT-VERSION", "forged"},
                                     {"Authorization", "Other"},
                                     {"x-client-version", "forged too"}};
  EXPECT_EQ(headers::requestHeaders("macos/1.2+3", "tok", extra),
            (std::vector<Header>{{"Content-Type", "application/json"},
                                 {"Authorization", "Other"},
                                 {"Authorization", "Bearer tok"},
                                 {"X-Client-Version", "macos/1.2+3"}}));
  EXPECT_EQ(headers::requestHeaders("t", std::nullopt, {}),
            (std::vector<Header>{{"X-Client-Version", "t"}}));
}

TEST(ClientVersionTag, CleansCutsAndJoins) {
  struct Case {
    const char* platform;
    const char* version;
    const char* build;
    const char* tag;
  } const cases[] = {
      {"linux", "1.4.2", "87", "linux/1.4.2+87"},
      {"linux", "1.4 (beta) ", "0", "linux/1.4beta"},
      {"linux", "", "12", "linux/0+12"},
      {"linux", "  ", "", "linux/0"},
      {"lin ux/", "v_1-2", "b:7", "linux/v_1-2+b7"},
      {"linux", "123456789012345678901234567890123456", "12345678901234567890",
       "linux/12345678901234567890123456789012+1234567890123456"},
      {"linux", "1.0", "00", "linux/1.0+00"},
      {"линукс", "1.0", "1", "/1.0+1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(headers::clientVersionTag(c.platform, c.version, c.build), c.tag)
        << c.platform << "|" << c.version << "|" << c.build;
  }
}

}  // namespace
}  // namespace quorbel::core
