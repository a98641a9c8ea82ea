#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "tests/desktop/capture/decoded_audio.h"
#include "tests/desktop/capture/store_fixture.h"

extern char** environ;

namespace quorbel {
namespace {

namespace fs = std::filesystem;

class CrashSalvage : public ::testing::Test, public test::StoreFixture {};

// A recording whose writer process dies by SIGKILL keeps the audio that
// reached the file before, and the next launch's clean-up salvages it.
TEST_F(CrashSalvage, AKilledWriterLeavesAPlayableRecording) {
  const fs::path part = store.partialURL(queue / "rec-CRASH.m4a");
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string program = QUORBEL_CRASH_WRITER;
  std::string target = part.string();
  char* argv[] = {program.data(), target.data(), nullptr};
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, program.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);

  FILE* reports = ::fdopen(out[0], "r");
  long long frames = 0;
  while (frames < 3 * 48000 && std::fscanf(reports, "%lld", &frames) == 1) {
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  std::fclose(reports);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_GE(frames, 3 * 48000) << "the writer died before three seconds were committed";

  EXPECT_EQ(store.gcOrphans(true), 1);
  const fs::path salvaged = queue / "rec-CRASH.m4a";
  ASSERT_TRUE(fs::exists(salvaged)) << "the recording was not salvaged";
  const auto seconds = RecordingsStore::playableSeconds(salvaged);
  ASSERT_TRUE(seconds);
  EXPECT_GE(*seconds, static_cast<double>(frames) / 48000.0 - 0.05);
  EXPECT_EQ(log.crumbs("брошенная запись оказалась целой, забрали в очередь").size(), 1u);

  const auto audio = test::decodeAudioFile(salvaged);
  EXPECT_NEAR(test::tonePower(audio.left, 48000, 48000, 440, 48000), 0.4, 0.05);
  EXPECT_NEAR(test::tonePower(audio.right, 48000, 48000, 1000, 48000), 0.4, 0.05);
}

}  // namespace
}  // namespace quorbel
