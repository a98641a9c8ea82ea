// The diagnostic frame apart from any recording: C-locale numbers, sleeps,
// verdict files, the verdict boundaries and the disk gate.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>
#include <sstream>
#include <vector>

#include "desktop/diagnostics/capture_modes.h"
#include "desktop/diagnostics/diagnostic_context.h"
#include "desktop/diagnostics/disk_gate.h"
#include "desktop/diagnostics/store_modes.h"
#include "tests/support/temp_dir.h"

namespace quorbel::diagnostics {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::TempDir;
using test::writeFile;

TEST(DiagnosticNumbers, PrintInTheCLocaleWhateverLocaleIsSet) {
  const char* before = std::setlocale(LC_NUMERIC, nullptr);
  const std::string saved = before ? before : "C";
  const bool german = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
  EXPECT_EQ(fixed(6.0, 2), "6.00");
  EXPECT_EQ(fixed(9.8765, 3), "9.877");
  EXPECT_EQ(fixed(0.00049, 4), "0.0005");
  EXPECT_EQ(fixed(1234.56, 0), "1235");
  EXPECT_EQ(fixed(std::nan(""), 2), "nan");
  EXPECT_EQ(fixed(-std::numeric_limits<double>::infinity(), 1), "-inf");
  std::setlocale(LC_NUMERIC, saved.c_str());
  if (!german) GTEST_LOG_(INFO) << "no German locale here; checked in the C locale only";
}

TEST(DiagnosticSleeps, NoneForNothingAndSaturatedForHugeValues) {
  const struct {
    double asked;
    std::vector<double> slept;
  } cases[] = {
      {2.5, {2.5}},
      {0, {}},
      {-1, {}},
      {std::nan(""), {}},
      {1e300, {86400.0}},
      {std::numeric_limits<double>::infinity(), {86400.0}},
  };
  for (const auto& c : cases) {
    std::vector<double> slept;
    DiagnosticContext ctx;
    ctx.sleeper = [&](double s) { slept.push_back(s); };
    ctx.sleep(c.asked);
    EXPECT_EQ(slept, c.slept) << c.asked;
  }
}

TEST(DiagnosticVerdicts, BoundariesOfEachTest) {
  EXPECT_TRUE(holdPasses(7.1, false, true, 1));
  EXPECT_FALSE(holdPasses(7.3, false, true, 1));
  EXPECT_FALSE(holdPasses(6.0, false, false, 1));  // the device never let go
  EXPECT_FALSE(holdPasses(6.0, false, true, 0));   // never rebuilt
  EXPECT_TRUE(writerPasses(9.85, 1, false));
  EXPECT_FALSE(writerPasses(9.75, 1, false));
  EXPECT_FALSE(writerPasses(10.0, 1, true));
  EXPECT_FALSE(writerPasses(10.0, 0, false));
  EXPECT_FALSE(writerPasses(20.0, 1, false));  // rates taken for 16000 Hz
  EXPECT_TRUE(pausePasses(5.1));
  EXPECT_FALSE(pausePasses(5.3));
  EXPECT_TRUE(silencePasses(true, 1, 6.0, false));
  EXPECT_FALSE(silencePasses(false, 100, 6.0, false));
  EXPECT_FALSE(silencePasses(true, 0, 6.0, false));
  EXPECT_TRUE(mutePasses(0.0f, 0.5f));
  EXPECT_FALSE(mutePasses(0.0f, 0.02f));
  EXPECT_FALSE(mutePasses(std::nanf(""), 0.5f));
  EXPECT_FALSE(mutePasses(0.0f, std::nanf("")));
}

TEST(DiagnosticVerdictFile, HoldsOnlyTheLastLineAndToldWhenUnwritable) {
  TempDir dir;
  std::ostringstream out, err;
  DiagnosticContext ctx;
  ctx.out = &out;
  ctx.err = &err;
  ctx.downloads = dir.path();
  ctx.verdict("first → OK");
  ctx.verdict("second → FAIL");
  EXPECT_EQ(readFile(ctx.verdictFile()), "second → FAIL");
  EXPECT_EQ(out.str(), "first → OK\nsecond → FAIL\n");
  EXPECT_TRUE(err.str().empty());
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<fs::path>{"quorbel-capture.txt"});

  // A missing folder, and a folder in the file's place.
  for (const fs::path& downloads : {dir / "missing", dir / "taken"}) {
    std::ostringstream out2, err2;
    ctx.out = &out2;
    ctx.err = &err2;
    ctx.downloads = downloads;
    if (downloads.filename() == "taken") fs::create_directories(downloads / "quorbel-capture.txt");
    ctx.verdict("line");
    EXPECT_EQ(out2.str(), "line\n");
    EXPECT_NE(err2.str().find("не записал"), std::string::npos) << downloads;
  }
}

TEST(DiskGate, KnownVolumesAndThisOne) {
  TempDir dir;
  RecordingsStore store;
  store.root = dir / "recordings";
  store.env.volumeCapacity = [](const fs::path&) {
    return std::optional<DiskSpace>{{DiskSpace{5LL << 30, 100LL << 30}}};
  };
  std::ostringstream out, err;
  DiagnosticContext ctx;
  ctx.out = &out;
  ctx.err = &err;
  ctx.store = &store;
  EXPECT_EQ(runDiskGate(ctx), 0);
  const std::string text = out.str();
  for (const char* line : {
           "diskgate: большой диск, свободно 44 ГБ → нужно 2.0 ГБ, пишем=да (ok)\n",
           "diskgate: большой диск, свободно 1 ГБ → нужно 2.0 ГБ, пишем=нет (ok)\n",
           "diskgate: маленький диск 16 ГБ, свободно 1 ГБ → нужно 1.6 ГБ, пишем=нет (ok)\n",
           "diskgate: маленький диск 16 ГБ, свободно 2 ГБ → нужно 1.6 ГБ, пишем=да (ok)\n",
           "diskgate: размер тома неизвестен → нужно 0.0 ГБ, пишем=да (ok)\n",
           "diskgate: этот мак — свободно 5.0 ГБ из 100.0, нужно 2.0 ГБ, пишем=да\n",
           "OK: порог места считается в байтах, большой диск не блокирует запись\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n---\n" << text;
  }

  // A rule that counts a tenth of the disk whatever its size blocks big disks.
  std::ostringstream out2;
  ctx.out = &out2;
  store.minFreeBytes = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(runDiskGate(ctx), 1);
  EXPECT_NE(out2.str().find("diskgate: ПРОВАЛ в 1 случае(ях) — созвоны будут теряться молча\n"),
            std::string::npos)
      << out2.str();
}

}  // namespace
}  // namespace quorbel::diagnostics
