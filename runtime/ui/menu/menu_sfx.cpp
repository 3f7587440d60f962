/*
 * Defines the menu sound calls with empty bodies; each returns at once.
 */
#include "ui/menu/menu_sfx.h"

void menu_sfx_play(int) {}
void menu_sfx_play_gain(int, float) {}
void menu_sfx_play_ex(int, float, float) {}
void menu_sfx_set_game_dir(const char *) {}
void menu_sfx_idle_check(void) {}
void menu_sfx_load_now(void) {}
