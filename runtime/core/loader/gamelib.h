// The game library corvgame.dll: its identity text, the search for candidate
// files, and loading and accepting its exported corvgame_tables.
#pragma once

#include <cstddef>

#include "gamelib_tables.h"

enum { GAMELIB_ID_MAX = 96, GAMELIB_PATH_MAX = 1100, GAMELIB_MAX_CANDIDATES = 3 };

// The identity text "<ABI tag>-<first 8 build-ID bytes in hex>" into out (96
// bytes); false when exefs/main is missing, short or not a program.
bool gamelib_full_id(const char *game_folder, char *out);
// True when a table is already loaded or some candidate opens and its .id file
// matches the identity. Loads nothing.
bool gamelib_present(const char *game_folder);
// gamelib_present, and the candidate's ELF headers and segments fit its
// file as well (what --status answers "ready" for). Otherwise `why`
// receives the reason in the words gamelib_load would use: not built,
// built for another version, or can't load a damaged file.
bool gamelib_usable(const char *game_folder, char *why, size_t size);
// Loads and accepts a library once per process; later calls report the first
// call's result. On failure err receives the reason.
bool gamelib_load(const char *game_folder, char *err, size_t size);
const corvgame_tables_t *gamelib_tables(void);
