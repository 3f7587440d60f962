// Menu sounds: the menus and the start screen call these; they do nothing.
#pragma once

void menu_sfx_play(int id);
void menu_sfx_play_gain(int id, float gain);
void menu_sfx_play_ex(int id, float gain, float pitch);
void menu_sfx_set_game_dir(const char *game_folder);
void menu_sfx_idle_check(void);
void menu_sfx_load_now(void);
