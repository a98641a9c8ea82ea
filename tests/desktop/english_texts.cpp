// Every test of this binary reads the interface texts in English, from
// settings kept in memory: no test touches the user's own settings file.
#include <gtest/gtest.h>

#include <memory>

#include "desktop/services/standard_defaults.h"
#include "platform/defaults/memory_defaults.h"

namespace quorbel::test {
namespace {

class EnglishTexts : public ::testing::Environment {
 public:
  void SetUp() override {
    auto defaults = std::make_shared<platform::MemoryDefaults>();
    defaults->setString("language", "en");
    useStandardDefaults(defaults);
  }
};

const auto* const kEnglish = ::testing::AddGlobalTestEnvironment(new EnglishTexts);

}  // namespace
}  // namespace quorbel::test
