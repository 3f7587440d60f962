// Stand-ins for the start screen's game-files setup worker, built later: the
// checks of the game folder the screen needs to choose its first screen and
// its status line, and a setup that only says it isn't there yet. Each is
// weak and goes when the worker exists.
#pragma once

#include <string>

// The empty text when the game folder holds usable copied game files, else
// the status text ("No game files yet", "Wrong version of the game",
// "Game files incomplete, 0 of 0 files").
std::string check_copied_files(void);
// check_copied_files's text, else "Game not built yet" (no game library) or
// "Game code out of date" (a library of other game files or another build),
// else empty: ready to play.
std::string check_game_files(void);
// Thread entry of the setup worker (started with g_busy set).
void *extract_thread(void *);
// Shader preparation; `background` runs beside the menu. Polls g_prep_skip.
void prepare_shaders(bool background);
// Publishes the failed job of `kind` (1..6); `count` and `detail` are unused here.
void set_failure(int kind, int count, const char *detail);
// The folder dialog's answer: the chosen folder becomes the setup's source.
void picked(void *userdata, const char *const *files, int filter);
// SDL's text of a failed dialog, logged with the kind of window ("file",
// "folder").
std::string picker_hint(const char *what);
// The hint for game files of another release.
std::string version_hint(const std::string &exefs_folder);
