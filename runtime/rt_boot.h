// The boot loop: boots the game, hands the main thread to the window loop,
// and on a reboot request tears the game down and boots again in-process.
#pragma once

#include <cstdint>

// 0 none, 1 boot the game again, 2 back to the start screen.
enum { REBOOT_NONE = 0, REBOOT_BOOT = 1, REBOOT_TITLE = 2 };

// Runs boots until the process ends; returns the exit code.
int rt_boot_loop(const char *game_folder, bool start_screen_first, bool no_launcher);

void rt_request_reboot(int kind);
int rt_reboot_requested(void);
// Test hook of the present path: CORVHOST_REBOOT_AT ("300:boot,900:title").
void reboot_test_frame(long frame);
// Idle callback while guest threads stop: a window close ends the process.
void reboot_idle(void);

// "%s/romfs" of the first boot's game folder.
const char *rt_romfs_dir(void);

// Menu sounds: the menus and the start screen call these; they do nothing.
void menu_sfx_play(int id);
void menu_sfx_play_gain(int id, float gain);
void menu_sfx_play_ex(int id, float gain, float pitch);
void menu_sfx_set_game_dir(const char *game_folder);
void menu_sfx_idle_check(void);
void menu_sfx_load_now(void);
