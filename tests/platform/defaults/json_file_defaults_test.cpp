#include "platform/defaults/json_file_defaults.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <vector>

#include "tests/support/temp_dir.h"

namespace quorbel::platform {
namespace {

using test::readFile;
using test::TempDir;
using test::writeFile;

class JsonFileDefaultsTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path file = dir / "config" / "defaults.json";
};

TEST_F(JsonFileDefaultsTest, ValuesKeepTheirKindsAcrossInstances) {
  {
    JsonFileDefaults d(file);
    d.setBool("deleteAfterUpload", true);
    d.setInteger("one", 1);
    d.setDouble("two", 2.0);  // a whole double stays a double
    d.setString("language", "uk");
    d.setData("blob", {1, 2, 3});
    d.setValue("choices", nlohmann::json{{"a", nlohmann::json::array({true, 1, "x"})}});
  }
  JsonFileDefaults d(file);
  EXPECT_EQ(d.boolFor("deleteAfterUpload"), std::optional<bool>(true));
  EXPECT_FALSE(d.integerFor("deleteAfterUpload"));
  EXPECT_EQ(d.integerFor("one"), std::optional<std::int64_t>(1));
  EXPECT_FALSE(d.boolFor("one"));
  EXPECT_FALSE(d.integerFor("two"));
  EXPECT_EQ(d.doubleFor("two"), std::optional<double>(2.0));
  EXPECT_EQ(d.stringFor("language"), std::optional<std::string>("uk"));
  EXPECT_EQ(d.dataFor("blob"), (Data{1, 2, 3}));
  EXPECT_EQ((*d.dictionaryFor("choices"))["a"][0], true);
}

TEST_F(JsonFileDefaultsTest, SeveralValuesReachTheFileInOneWriteOrNotAtAll) {
  JsonFileDefaults d(file);
  d.setValue("a", {{"k", "old"}});
  d.setValue("b", {{"k", 1}});
  std::vector<std::string> heard;
  std::vector<nlohmann::json> onDisk;
  auto watch = d.observe("", [&](const std::string& key) {
    heard.push_back(key);
    onDisk.push_back(nlohmann::json::parse(readFile(file)));
  });
  d.setValues({{"a", {{"k", "new"}}}, {"b", {{"k", 2}}}});
  EXPECT_EQ(heard, (std::vector<std::string>{"a", "b"}));
  for (const auto& all : onDisk) {
    EXPECT_EQ(all["a"]["k"], "new") << "each key is announced with both written";
    EXPECT_EQ(all["b"]["k"], 2);
  }
  // One value that cannot be stored keeps the other from being stored too.
  d.setValues({{"a", {{"k", "newer"}}}, {"b", nlohmann::json::array({nullptr})}});
  EXPECT_EQ(heard.size(), 2u);
  EXPECT_EQ(JsonFileDefaults(file).value("a"), nlohmann::json({{"k", "new"}}));
}

TEST_F(JsonFileDefaultsTest, TextThatIsNotUtf8DoesNotStopLaterSaves) {
  {
    JsonFileDefaults d(file);
    EXPECT_NO_THROW(d.setString("mic.uid", "usb-\xff\xfe"));
    EXPECT_NO_THROW(d.setBool("deleteAfterUpload", true));
    EXPECT_NO_THROW(d.setValue("choices", nlohmann::json{{"site\xc3", "always"}}));
    EXPECT_NO_THROW(d.setString("language", "uk"));
  }
  JsonFileDefaults d(file);
  EXPECT_EQ(d.stringFor("mic.uid"), "usb-\uFFFD\uFFFD");
  EXPECT_EQ(d.boolFor("deleteAfterUpload"), true);
  EXPECT_EQ(d.dictionaryFor("choices"), (nlohmann::json{{"site\uFFFD", "always"}}));
  EXPECT_EQ(d.stringFor("language"), "uk");
}

TEST_F(JsonFileDefaultsTest, FolderIsPrivateAndNoTemporaryFileIsLeft) {
  JsonFileDefaults d(file);
  d.setString("k", "v");
  struct stat st {};
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(file.parent_path())) {
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST_F(JsonFileDefaultsTest, TornTemporaryFileFromACrashIsIgnored) {
  {
    JsonFileDefaults d(file);
    d.setString("language", "de");
  }
  // What a crash between write and rename leaves behind.
  writeFile(file.parent_path() / "defaults.json.tmp-abc123", "{\"language\": \"f");
  JsonFileDefaults d(file);
  EXPECT_EQ(d.stringFor("language"), std::optional<std::string>("de"));
}

TEST_F(JsonFileDefaultsTest, CorruptFileLoadsEmptyAndStaysUntilTheNextWrite) {
  std::filesystem::create_directories(file.parent_path());
  for (const std::string bad : {"{not json", "[1,2,3]", "", "\"text\""}) {
    SCOPED_TRACE(bad);
    writeFile(file, bad);
    testing::internal::CaptureStderr();
    JsonFileDefaults d(file);
    const std::string warning = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(d.contains("anything"));
    EXPECT_NE(warning.find(file.string()), std::string::npos);
    EXPECT_EQ(readFile(file), bad);  // loading never rewrites it
    d.setBool("fresh", true);
    EXPECT_EQ(JsonFileDefaults(file).boolFor("fresh"), std::optional<bool>(true));
  }
}

TEST_F(JsonFileDefaultsTest, MissingFileIsEmptyWithoutWarning) {
  testing::internal::CaptureStderr();
  JsonFileDefaults d(file);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(JsonFileDefaultsPathTest, DefaultPathFollowsXdgConfigHome) {
  const char* old = std::getenv("XDG_CONFIG_HOME");
  const std::string saved = old ? old : "";
  ::setenv("XDG_CONFIG_HOME", "/x/cfg", 1);
  EXPECT_EQ(JsonFileDefaults::defaultPath(), "/x/cfg/quorbel/defaults.json");
  ::setenv("XDG_CONFIG_HOME", "relative", 1);  // not absolute: ignored, as XDG says
  EXPECT_NE(JsonFileDefaults::defaultPath().string().rfind("relative", 0), 0u);
  if (old) {
    ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
}

}  // namespace
}  // namespace quorbel::platform
