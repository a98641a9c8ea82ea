#include "desktop/services/private_temp.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <system_error>

#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace quorbel {
namespace {

namespace fs = std::filesystem;

class PrivateTemp : public ::testing::Test {
 protected:
  fs::path expected() const { return dir / ("quorbel-" + std::to_string(::getuid())); }
  fs::path runtimeFallback() const { return dir / "run" / "quorbel" / "tmp"; }
  fs::path dataFallback() const { return dir / "data" / "quorbel" / "tmp"; }
  static mode_t modeOf(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_mode : 0;
  }

  test::TempDir dir;
  test::ScopedEnv tmp{"TMPDIR", dir.path().string()};
  test::ScopedEnv runtime{"XDG_RUNTIME_DIR", (dir / "run").string()};
  test::ScopedEnv data{"XDG_DATA_HOME", (dir / "data").string()};
};

TEST_F(PrivateTemp, MakesTheUsersOwnFolder) {
  fs::create_directory(dir / "run");
  EXPECT_EQ(privateTempFolder(), expected());
  EXPECT_EQ(modeOf(expected()) & 0777, 0700u);
  EXPECT_EQ(privateTempFolder(), expected()) << "an existing private folder is reused";
  EXPECT_FALSE(fs::exists(runtimeFallback()));
}

TEST_F(PrivateTemp, AFolderThatIsNotOursIsLeftAloneForAPrivateOneOfOurOwn) {
  const passwd* nobody = ::getpwnam("nobody");
  struct Case {
    const char* name;
    std::function<bool(const fs::path& at, const fs::path& elsewhere)> plant;
  };
  const Case cases[] = {
      {"another user's folder",
       [&](const fs::path& at, const fs::path&) {
         // Only root can give a folder away; others test the rest.
         if (::geteuid() != 0 || nobody == nullptr) return false;
         fs::create_directory(at);
         ::chmod(at.c_str(), 0700);
         return ::chown(at.c_str(), nobody->pw_uid, nobody->pw_gid) == 0;
       }},
      {"a link to a folder",
       [](const fs::path& at, const fs::path& elsewhere) {
         fs::create_directory(elsewhere);
         ::chmod(elsewhere.c_str(), 0700);
         fs::create_directory_symlink(elsewhere, at);
         return true;
       }},
      {"a dangling link",
       [](const fs::path& at, const fs::path& elsewhere) {
         fs::create_directory_symlink(elsewhere, at);
         return true;
       }},
      {"a folder others can enter",
       [](const fs::path& at, const fs::path&) {
         fs::create_directory(at);
         ::chmod(at.c_str(), 0755);
         return true;
       }},
      {"a file", [](const fs::path& at, const fs::path&) {
         test::writeFile(at, "x");
         return true;
       }}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(expected());
    fs::remove_all(dir / "elsewhere");
    fs::remove_all(dir / "run");
    fs::create_directory(dir / "run");
    if (!c.plant(expected(), dir / "elsewhere")) continue;
    const auto before = modeOf(expected());

    EXPECT_EQ(privateTempFolder(), runtimeFallback());
    EXPECT_EQ(modeOf(runtimeFallback()) & 0777, 0700u);
    EXPECT_EQ(modeOf(dir / "run" / "quorbel") & 0777, 0700u);
    EXPECT_EQ(modeOf(expected()), before) << "what stands there is not touched";
    if (fs::is_symlink(expected())) {
      EXPECT_TRUE(!fs::exists(dir / "elsewhere") || fs::is_empty(dir / "elsewhere"))
          << "nothing is made behind the link";
    }
    const int fd = createPrivateFile(privateTempFolder() / "a.tmp");
    EXPECT_GE(fd, 0);
    ::close(fd);
  }
}

TEST_F(PrivateTemp, WithoutARuntimeFolderTheDataFolderServesAndNoneIsRefused) {
  fs::create_directory_symlink(dir / "elsewhere", expected());
  {
    test::ScopedEnv noRuntime{"XDG_RUNTIME_DIR", std::nullopt};
    EXPECT_EQ(privateTempFolder(), dataFallback());
    EXPECT_EQ(modeOf(dataFallback()) & 0777, 0700u);
  }
  // Links where the fallbacks would be are refused like the first one.
  fs::remove_all(dir / "data");
  fs::create_directory(dir / "data");
  fs::create_directory(dir / "run");
  fs::create_directory_symlink(dir / "elsewhere", dir / "run" / "quorbel");
  fs::create_directory_symlink(dir / "elsewhere", dir / "data" / "quorbel");
  EXPECT_THROW(privateTempFolder(), std::system_error);
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}

TEST_F(PrivateTemp, NewFilesArePrivateAndNeverReplaceOrFollow) {
  const auto folder = privateTempFolder();
  const int fd = createPrivateFile(folder / "a.tmp");
  ASSERT_GE(fd, 0);
  ::close(fd);
  struct stat info {};
  ASSERT_EQ(::stat((folder / "a.tmp").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_THROW(createPrivateFile(folder / "a.tmp"), std::system_error);
  fs::create_symlink(dir / "target", folder / "link.tmp");
  EXPECT_THROW(createPrivateFile(folder / "link.tmp"), std::system_error);
  EXPECT_FALSE(fs::exists(dir / "target"));
}

}  // namespace
}  // namespace quorbel
