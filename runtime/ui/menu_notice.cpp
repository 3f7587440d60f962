// The build-progress notice's counts, set by the present path's build hold.
#include <SDL3/SDL.h>

#include "ui/menu.h"

void menu_notice(int done, int total) {
  g_notice_done.store(done);
  g_notice_total.store(total);
}
