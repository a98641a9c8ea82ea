#include "platform/accessibility/atspi/atspi_roles.h"

#include <atspi/atspi.h>

#include <cstring>

namespace quorbel::platform {

std::string_view axRoleForAtspiRole(int atspiRole) {
  switch (atspiRole) {
    case ATSPI_ROLE_APPLICATION: return "AXApplication";
    case ATSPI_ROLE_FRAME:
    case ATSPI_ROLE_WINDOW:
    case ATSPI_ROLE_DIALOG: return "AXWindow";
    case ATSPI_ROLE_PAGE_TAB_LIST: return "AXTabGroup";
    case ATSPI_ROLE_PAGE_TAB: return "AXTab";
    case ATSPI_ROLE_TOOL_BAR: return "AXToolbar";
    case ATSPI_ROLE_PANEL:
    case ATSPI_ROLE_SECTION:
    case ATSPI_ROLE_FILLER:
    case ATSPI_ROLE_GROUPING: return "AXGroup";
    case ATSPI_ROLE_SCROLL_PANE: return "AXScrollArea";
    case ATSPI_ROLE_SPLIT_PANE: return "AXSplitGroup";
    case ATSPI_ROLE_ENTRY: return "AXTextField";
    case ATSPI_ROLE_COMBO_BOX: return "AXComboBox";
    case ATSPI_ROLE_PASSWORD_TEXT: return "AXSecureTextField";
    case ATSPI_ROLE_PUSH_BUTTON: return "AXButton";
    case ATSPI_ROLE_DOCUMENT_WEB:
    case ATSPI_ROLE_DOCUMENT_FRAME: return "AXWebArea";
    case ATSPI_ROLE_MENU_BAR: return "AXMenuBar";
    case ATSPI_ROLE_LABEL:
    case ATSPI_ROLE_STATIC: return "AXStaticText";
    case ATSPI_ROLE_LINK: return "AXLink";
    case ATSPI_ROLE_IMAGE: return "AXImage";
    default: break;
  }
  return "AXUnknown";
}

std::string foreignText(const char* text, std::size_t maxBytes) {
  if (text == nullptr) return {};
  std::size_t length = strnlen(text, maxBytes);
  // Back off to a character boundary so the cut does not leave half of one.
  if (length == maxBytes && text[length] != '\0') {
    while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0U) == 0x80U) --length;
  }
  gchar* valid = g_utf8_make_valid(text, static_cast<gssize>(length));
  std::string result(valid);
  g_free(valid);
  return result;
}

}  // namespace quorbel::platform
