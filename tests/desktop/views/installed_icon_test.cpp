// The icon file the build installs into the hicolor theme is the picture the
// application draws: the two may never drift apart.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "desktop/views/app_icon.h"

namespace quorbel::test {
namespace {

TEST(InstalledIconTest, TheInstalledFileIsTheIconTheApplicationDraws) {
  const char* source = std::getenv("QUORBEL_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  const auto file = std::filesystem::path(source) / "desktop" / "install" /
                    (std::string(views::AppIcon::themeName) + ".svg");
  std::ifstream in(file, std::ios::binary);
  ASSERT_TRUE(in) << file;
  const std::string installed{std::istreambuf_iterator<char>(in), {}};
  const std::string drawn = views::AppIcon::svg();
  if (installed != drawn) {
    // Left where a developer who changed the drawing copies it from.
    const auto fresh = std::filesystem::temp_directory_path() / file.filename();
    std::ofstream(fresh, std::ios::binary) << drawn;
    ADD_FAILURE() << file << " differs from AppIcon::svg(); the drawn one is in " << fresh;
  }
}

}  // namespace
}  // namespace quorbel::test
