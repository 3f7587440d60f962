// Weak stand-ins for the menu's later neighbours (see menu_placeholders.h).
#include "ui/menu_placeholders.h"

namespace {
void not_built(const char *what) { ImGui::TextDisabled("%s", L(what)); }
}  // namespace

__attribute__((weak)) void controls_page(float) { not_built("The control settings are not in this build."); }
__attribute__((weak)) bool controls_ui_took_back(void) { return false; }
__attribute__((weak)) void name_entry_draw(float) {}
