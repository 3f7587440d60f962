// The build-progress notice's counts, set by the present path's build hold.
#include <SDL3/SDL.h>

#include "nvn/vulkan/present/vk_present.h"
#include "ui/menu/menu.h"

void menu_notice(int done, int total) {
  g_notice_done.store(done);
  g_notice_total.store(total);
}

namespace {
// The build hold shows its progress through this.
struct notice_hook {
  notice_hook() { g_menu_notice_hook = menu_notice; }
} g_notice_hook;
}  // namespace
