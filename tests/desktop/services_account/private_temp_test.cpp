#include "desktop/services/private_temp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "tests/support/temp_dir.h"

namespace quorbel {
namespace {

namespace fs = std::filesystem;

class PrivateTemp : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("TMPDIR")) saved_ = old;
    ::setenv("TMPDIR", dir.path().c_str(), 1);
  }
  void TearDown() override {
    if (saved_) ::setenv("TMPDIR", saved_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }
  fs::path expected() const { return dir / ("quorbel-" + std::to_string(::getuid())); }

  test::TempDir dir;
  std::optional<std::string> saved_;
};

TEST_F(PrivateTemp, MakesTheUsersOwnFolder) {
  EXPECT_EQ(privateTempFolder(), expected());
  struct stat info {};
  ASSERT_EQ(::lstat(expected().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(privateTempFolder(), expected()) << "an existing private folder is reused";
}

TEST_F(PrivateTemp, RefusesAFolderOthersCouldReach) {
  fs::create_directory(expected());
  ::chmod(expected().c_str(), 0755);
  EXPECT_THROW(privateTempFolder(), std::system_error);

  fs::remove(expected());
  fs::create_directory(dir / "elsewhere");
  ::chmod((dir / "elsewhere").c_str(), 0700);
  fs::create_directory_symlink(dir / "elsewhere", expected());
  EXPECT_THROW(privateTempFolder(), std::system_error);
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
