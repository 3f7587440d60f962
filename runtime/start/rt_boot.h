// The boot loop: boots the game, hands the main thread to the window loop,
// and on a reboot request tears the game down and boots again in-process.
#pragma once

// Runs boots until the process ends; returns the exit code.
int rt_boot_loop(const char *game_folder, bool start_screen_first, bool no_launcher);

// Idle callback while guest threads stop: a window close ends the process.
void reboot_idle(void);
