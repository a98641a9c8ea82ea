#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <tuple>

#include "desktop/capture/aac_writer.h"
#include "tests/desktop/capture/decoded_audio.h"
#include "tests/desktop/capture/report_log.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tone_purity.h"

namespace quorbel {
namespace {

using test::decodeAudioFile;
using test::tonePower;
using test::twoTones;

// Appends `seconds` of two tones at `rate` in 30 ms chunks, as the drain does.
void feed(AacWriter& writer, double rate, double seconds, std::size_t& position) {
  const auto chunk = static_cast<std::size_t>(rate * 0.03);
  const auto total = static_cast<std::size_t>(rate * seconds);
  for (std::size_t done = 0; done < total; done += chunk) {
    const std::size_t n = std::min(chunk, total - done);
    writer.append(twoTones(440, 1000, rate, n, position), static_cast<int>(rate));
    position += n;
  }
}

class AacWriterTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  test::ReportLog log;
  std::filesystem::path file = dir / "rec.m4a";
};

TEST_F(AacWriterTest, WritesStereo48kWithTheChannelsKeptApart) {
  AacWriter writer(file, log.reports());
  std::size_t position = 0;
  feed(writer, 48000, 2.0, position);
  writer.close();
  EXPECT_DOUBLE_EQ(writer.seconds(), 2.0);
  EXPECT_FALSE(writer.failed());
  EXPECT_EQ(writer.framesFlag(), 96000);

  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "recordings are private to the user";

  const auto audio = decodeAudioFile(file);
  EXPECT_EQ(audio.sampleRate, 48000);
  EXPECT_EQ(audio.channels, 2);
  // The encoder adds its priming and pads the last frame, never more than
  // two AAC frames in all.
  EXPECT_GE(audio.left.size(), 96000u);
  EXPECT_LE(audio.left.size(), 96000u + 2048u);
  const std::size_t from = 24000, n = 48000;
  const double left440 = tonePower(audio.left, from, n, 440, 48000);
  const double left1k = tonePower(audio.left, from, n, 1000, 48000);
  const double right440 = tonePower(audio.right, from, n, 440, 48000);
  const double right1k = tonePower(audio.right, from, n, 1000, 48000);
  EXPECT_NEAR(left440, 0.4, 0.05);
  EXPECT_NEAR(right1k, 0.4, 0.05);
  EXPECT_LT(left1k, 0.01) << "the call's audio leaked into the microphone channel";
  EXPECT_LT(right440, 0.01) << "the microphone leaked into the call channel";
  ASSERT_EQ(log.crumbs("открыл файл записи").size(), 1u);
  EXPECT_EQ(log.crumbs("открыл файл записи")[0].extra["частота"], 48000);
  EXPECT_TRUE(log.crumbs("частота входа изменилась").empty());
}

// A tone keeps its purity through the encoder whatever the samples carry
// besides it: exact float (a PipeWire tap hands over what the app computed),
// 16-bit steps (a microphone, a PulseAudio stream), a quiet call, a side
// with nothing on it.
struct PurityCase {
  const char* name;
  float leftAmplitude;
  float rightAmplitude;
  bool sixteenBit;
};

class AacWriterPurity : public AacWriterTest, public ::testing::WithParamInterface<PurityCase> {};

TEST_P(AacWriterPurity, EachSideStaysWithinTheBoundEverySecond) {
  const PurityCase c = GetParam();
  AacWriter writer(file, log.reports());
  const std::size_t chunk = 1440;  // 30 ms, as the drain hands them over
  for (std::size_t at = 0; at < 6 * 48000; at += chunk) {
    std::vector<float> pairs(2 * chunk);
    for (std::size_t i = 0; i < chunk; ++i) {
      const double t = static_cast<double>(at + i) / 48000.0;
      auto sample = [&](float amplitude, double hz) {
        const double v = amplitude * std::sin(2 * M_PI * hz * t);
        return static_cast<float>(c.sixteenBit ? std::round(v * 32767.0) / 32767.0 : v);
      };
      pairs[2 * i] = sample(c.leftAmplitude, 300);
      pairs[2 * i + 1] = sample(c.rightAmplitude, 440);
    }
    writer.append(pairs, 48000);
  }
  writer.close();
  const auto audio = decodeAudioFile(file);
  for (const auto& [samples, hz, amplitude] :
       {std::tuple{&audio.left, 300.0, c.leftAmplitude}, std::tuple{&audio.right, 440.0, c.rightAmplitude}}) {
    // The first and last second hold the encoder's priming and padding.
    const auto windows = test::tonePurity(*samples, 48000, hz, 1.0, 5.0);
    if (amplitude == 0) {
      EXPECT_TRUE(windows.empty()) << hz << " Hz: " << test::purityText(windows);
      continue;
    }
    EXPECT_EQ(windows.size(), 4u) << hz << " Hz: " << test::purityText(windows);
    EXPECT_TRUE(test::roughWindows(windows).empty()) << hz << " Hz: " << test::purityText(windows);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, AacWriterPurity,
    ::testing::Values(PurityCase{"ExactFloat", 0.5f, 0.5f, false},
                      PurityCase{"SixteenBit", 0.5f, 0.5f, true},
                      PurityCase{"QuietCall", 0.5f, 0.05f, false},
                      PurityCase{"SilentMicrophone", 0.0f, 0.5f, false}),
    [](const ::testing::TestParamInfo<PurityCase>& param) { return std::string(param.param.name); });

TEST_F(AacWriterTest, ConvertsOtherRatesAndCountsFramesAt48k) {
  AacWriter writer(file, log.reports());
  std::size_t position = 0;
  feed(writer, 16000, 1.0, position);
  position = 48000;  // the same moment of the tones at the new rate
  feed(writer, 48000, 1.0, position);
  writer.close();
  EXPECT_NEAR(writer.seconds(), 2.0, 0.002);
  EXPECT_FALSE(writer.failed());
  const auto changes = log.crumbs("частота входа изменилась");
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].extra, (nlohmann::json{{"стало", 16000}, {"файл", 48000}}));

  const auto audio = decodeAudioFile(file);
  EXPECT_EQ(audio.sampleRate, 48000);
  for (std::size_t from : {12000u, 60000u}) {  // inside the converted and the plain part
    EXPECT_NEAR(tonePower(audio.left, from, 24000, 440, 48000), 0.4, 0.05) << from;
    EXPECT_NEAR(tonePower(audio.right, from, 24000, 1000, 48000), 0.4, 0.05) << from;
    EXPECT_LT(tonePower(audio.left, from, 24000, 1000, 48000), 0.01) << from;
  }
}

TEST_F(AacWriterTest, EveryChangeOfRateBuildsAConverter) {
  AacWriter writer(file, log.reports());
  std::size_t position = 0;
  for (double rate : {16000.0, 44100.0, 16000.0, 16000.0}) feed(writer, rate, 0.3, position);
  writer.close();
  const auto changes = log.crumbs("частота входа изменилась");
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(changes[1].extra["стало"], 44100);
  EXPECT_NEAR(writer.seconds(), 1.2, 0.003);
}

TEST_F(AacWriterTest, FedFasterThanItEncodesItHoldsAtMostItsBoundAndLosesNothing) {
  // The test feeds at its own speed, above the encoder's: unbounded, most of
  // what it fed would wait in memory at once. How soon it reaches the bound
  // depends on how the two threads are scheduled, so it feeds until the
  // backlog is one 30 ms chunk short of the bound (or two minutes, far more
  // than an idle machine needs), then two seconds more that must wait. The
  // chunks of one second are made once and handed over again and again
  // (whole cycles of both tones, so they join without a step): making them
  // anew each time is slower than the encoder.
  AacWriter writer(file, log.reports());
  const std::int64_t nearBound = AacWriter::kMaxBacklogFrames - 1440;
  std::vector<std::vector<float>> second;
  for (std::size_t at = 0; at < 48000; at += 1440) {
    second.push_back(twoTones(440, 1000, 48000, std::min<std::size_t>(1440, 48000 - at), at));
  }
  auto feedSecond = [&] {
    for (const auto& chunk : second) writer.append(chunk, 48000);
  };
  int seconds = 0;
  while (seconds < 120 && writer.peakBacklogFrames() < nearBound) {
    feedSecond();
    ++seconds;
  }
  feedSecond();
  feedSecond();
  seconds += 2;
  writer.close();
  EXPECT_LE(writer.peakBacklogFrames(), AacWriter::kMaxBacklogFrames);
  EXPECT_GE(writer.peakBacklogFrames(), nearBound) << "the feed never reached the bound";
  EXPECT_FALSE(writer.failed());
  EXPECT_NEAR(writer.seconds(), seconds, 0.001);
  const auto audio = decodeAudioFile(file);
  EXPECT_NEAR(static_cast<double>(audio.left.size()) / 48000.0, seconds, 0.05);
  // Its last stretch is the feed's last stretch, in place.
  EXPECT_NEAR(tonePower(audio.left, static_cast<std::size_t>(seconds - 1) * 48000, 24000, 440, 48000), 0.4, 0.05);
}

// A long call's chunks, of every size a drain's ragged timing gives (26 to
// 34 ms), paced as a drain the encoder keeps up with: they all go through
// one buffer the writer takes turns with, however long the call. (What may
// wait when the encoder falls behind is bounded by the backlog above.)
TEST_F(AacWriterTest, ALongCallsChunksGoThroughOneBuffer) {
  std::vector<std::vector<float>> chunks;
  std::size_t position = 0;
  for (std::size_t n = 1248; n <= 1632; n += 96) {
    chunks.push_back(twoTones(440, 1000, 48000, n, position));
    position += n;
  }
  AacWriter writer(file, log.reports());
  std::int64_t appended = 0;
  std::int64_t frames = 0;
  while (appended < 1500) {
    for (const auto& chunk : chunks) {
      writer.append(chunk, 48000);
      frames += static_cast<std::int64_t>(chunk.size() / 2);
      ++appended;
      writer.seconds();  // waits for the encoder
    }
  }
  writer.close();
  EXPECT_FALSE(writer.failed());
  EXPECT_NEAR(writer.seconds(), static_cast<double>(frames) / 48000.0, 0.001);
  EXPECT_EQ(writer.chunkBuffersMade(), 1) << "for " << appended << " chunks";
  const auto audio = decodeAudioFile(file);
  EXPECT_NEAR(static_cast<double>(audio.left.size()), static_cast<double>(frames), 2048.0);
}

TEST_F(AacWriterTest, OddChunksTinyChunksAndAppendsAfterClose) {
  AacWriter writer(file, log.reports());
  writer.append(std::vector<float>{0.1f, 0.2f, 0.3f}, 48000);  // one frame, odd sample dropped
  writer.append(std::vector<float>{0.1f}, 48000);              // ignored
  writer.append(std::vector<float>{0.1f, 0.2f}, 0);            // ignored
  writer.close();
  EXPECT_DOUBLE_EQ(writer.seconds(), 1.0 / 48000.0);
  writer.append(twoTones(440, 1000, 48000, 48000), 48000);
  writer.close();
  EXPECT_DOUBLE_EQ(writer.seconds(), 1.0 / 48000.0);
  EXPECT_FALSE(writer.failed());
}

TEST_F(AacWriterTest, AFileThatCannotBeOpenedThrows) {
  EXPECT_THROW(AacWriter(dir / "missing" / "rec.m4a", log.reports()), AacWriterError);
  std::filesystem::create_symlink(dir / "elsewhere.m4a", dir / "link.m4a");
  EXPECT_THROW(AacWriter(dir / "link.m4a", log.reports()), AacWriterError)
      << "a link in place of the recording is not followed";
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere.m4a"));
}

TEST_F(AacWriterTest, AWriterThatCannotWriteItsHeaderLeavesNoFile) {
  // A stub left behind would pass at the next start for a recording broken
  // in the middle.
  {
    test::FileSizeLimit limit(0);
    EXPECT_THROW(AacWriter(file, log.reports()), AacWriterError);
  }
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(AacWriterTest, ASwitchTo48kWritesWhatTheConverterHeldFirst) {
  AacWriter writer(file, log.reports());
  std::size_t position = 0;
  feed(writer, 16000, 1.0, position);
  // Then a second of silence at the file's own rate.
  for (int i = 0; i < 10; ++i) writer.append(std::vector<float>(2 * 4800, 0.0f), 48000);
  writer.close();
  const auto audio = decodeAudioFile(file);
  ASSERT_GE(audio.left.size(), 96000u);
  // The tone ends where the 16 kHz part ends; nothing of it comes back later.
  float tail = 0;
  for (std::size_t i = 60000; i < audio.left.size(); ++i) {
    tail = std::max({tail, std::abs(audio.left[i]), std::abs(audio.right[i])});
  }
  EXPECT_LT(tail, 0.01f);
  EXPECT_NEAR(tonePower(audio.left, 12000, 24000, 440, 48000), 0.4, 0.05);
}

TEST_F(AacWriterTest, AFailureBeforeAnyFrameIsReportedOnceAndPrinted) {
  testing::internal::CaptureStderr();
  {
    test::FileSizeLimit limit(4000);  // the header fits, the first second does not
    AacWriter writer(file, log.reports());
    std::size_t position = 0;
    feed(writer, 48000, 3.0, position);
    EXPECT_TRUE(writer.failed());
    EXPECT_TRUE(writer.brokenFlag());
    writer.close();
    EXPECT_TRUE(writer.failed());
    EXPECT_DOUBLE_EQ(writer.seconds(), 0.0);
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("aac write error: "), std::string::npos);
  EXPECT_NE(err.find(" format=48000 Hz"), std::string::npos);
  const auto reports = log.withOp("encode.write");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].kind, "error");
  EXPECT_EQ(reports[0].extra["кадров_до_сбоя"], 0);
  EXPECT_EQ(reports[0].extra["частота_входа"], 0);
}

TEST_F(AacWriterTest, AFailureAfterFramesKeepsThemAndPrintsNothing) {
  testing::internal::CaptureStderr();
  {
    test::FileSizeLimit limit(30000);  // about three seconds fit
    AacWriter writer(file, log.reports());
    std::size_t position = 0;
    feed(writer, 16000, 8.0, position);
    writer.close();
    EXPECT_TRUE(writer.failed());
    EXPECT_GT(writer.seconds(), 1.0);
    EXPECT_LT(writer.seconds(), 8.0);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr().find("aac write error"), std::string::npos);
  const auto reports = log.withOp("encode.write");
  ASSERT_EQ(reports.size(), 1u) << "only the first failure is reported";
  EXPECT_GT(reports[0].extra["кадров_до_сбоя"].get<int>(), 0);
  EXPECT_EQ(reports[0].extra["частота_входа"], 16000);
  // What was written before the failure still plays.
  const auto audio = decodeAudioFile(file);
  EXPECT_GT(audio.left.size(), 48000u);
}

}  // namespace
}  // namespace quorbel
