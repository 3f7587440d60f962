// The reboot request: the menu (Reset, back to the start screen) and the
// present path's test list ask for one, the window loop sees it and ends its
// frame loop, and the boot loop tears the game down and boots again.
#pragma once

#include <cstdint>

// 0 none, 1 boot the game again, 2 back to the start screen.
enum { REBOOT_NONE = 0, REBOOT_BOOT = 1, REBOOT_TITLE = 2 };

void rt_request_reboot(int kind);
int rt_reboot_requested(void);
// The boot loop, once the game is torn down: nothing is requested any more.
void rt_reboot_clear(void);
// Test hook of the present path: CORVHOST_REBOOT_AT ("300:boot,900:title").
void reboot_test_frame(long frame);
