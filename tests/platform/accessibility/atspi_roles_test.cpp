#include "platform/accessibility/atspi/atspi_roles.h"

#include <atspi/atspi.h>
#include <gtest/gtest.h>

namespace quorbel::platform {
namespace {

TEST(AtspiRoles, MapOntoTheRolesTheTabWalkReads) {
  const std::pair<AtspiRole, std::string_view> cases[] = {
      {ATSPI_ROLE_FRAME, "AXWindow"},          {ATSPI_ROLE_PAGE_TAB_LIST, "AXTabGroup"},
      {ATSPI_ROLE_PAGE_TAB, "AXTab"},          {ATSPI_ROLE_TOOL_BAR, "AXToolbar"},
      {ATSPI_ROLE_PANEL, "AXGroup"},           {ATSPI_ROLE_SECTION, "AXGroup"},
      {ATSPI_ROLE_ENTRY, "AXTextField"},       {ATSPI_ROLE_COMBO_BOX, "AXComboBox"},
      {ATSPI_ROLE_PUSH_BUTTON, "AXButton"},    {ATSPI_ROLE_PASSWORD_TEXT, "AXSecureTextField"},
      {ATSPI_ROLE_DOCUMENT_WEB, "AXWebArea"},  {ATSPI_ROLE_SLIDER, "AXUnknown"},
  };
  for (const auto& [role, name] : cases) EXPECT_EQ(axRoleForAtspiRole(static_cast<int>(role)), name) << role;
  EXPECT_EQ(axRoleForAtspiRole(9999), "AXUnknown");
  EXPECT_EQ(axRoleForAtspiRole(-1), "AXUnknown");
}

TEST(AtspiRoles, ForeignTextIsValidUtf8AndCutOnACharacter) {
  struct Case {
    std::string input;
    std::size_t cap;
    std::string expected;
  };
  const Case cases[] = {
      {"Team Call Room - Microphone recording", 1024, "Team Call Room - Microphone recording"},
      {"bad \xC3(\xFF end", 1024, "bad \xEF\xBF\xBD(\xEF\xBF\xBD end"},
      {"\xE2\x82\xAC\xE2\x82\xAC", 4, "\xE2\x82\xAC"},  // the second euro sign would be cut in half
      {"abc", 2, "ab"},
      {"", 10, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(foreignText(c.input.c_str(), c.cap), c.expected) << c.input;
  EXPECT_EQ(foreignText(nullptr), "");
  const char withNul[] = "before\0after";
  EXPECT_EQ(foreignText(withNul), "before");
}

}  // namespace
}  // namespace quorbel::platform
