// Weak stand-ins for the menu's later neighbours (see menu_placeholders.h).
#include "ui/menu_placeholders.h"



__attribute__((weak)) bool preview_active(void) { return false; }
__attribute__((weak)) bool preview_scanning(void) { return false; }
__attribute__((weak)) void preview_reset(void) {}
__attribute__((weak)) void preview_open(const char *, int) {}
__attribute__((weak)) void preview_place_top(bool) {}
__attribute__((weak)) bool preview_row(const char *, int *, const char **, int, int, const char *, bool, bool) {
  return false;
}

namespace {
void not_built(const char *what) { ImGui::TextDisabled("%s", L(what)); }
}  // namespace

__attribute__((weak)) void video_page(float) { not_built("The video settings are not in this build."); }
__attribute__((weak)) void general_page(float) { not_built("The general settings are not in this build."); }
__attribute__((weak)) void fps_corner_draw(float) {}
