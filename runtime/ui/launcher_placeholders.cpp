/*
 * Judges the game folder by looking at the disk and answers setup requests with fixed messages.
 * check_game_files builds on check_copied_files, so the copied files are judged before the game
 * library. The functions outside the unnamed namespace are weak, so an ordinary definition of the
 * same name replaces one at link time without a clash. g_src and g_busy are written under g_lock,
 * because dialog callbacks and threads share them.
 */
#include "ui/launcher_placeholders.h"

#include <sys/stat.h>

#include <cstdio>

#include <SDL3/SDL.h>

#include "game_version.h"
#include "gamelib.h"
#include "ui/launcher_state.h"

namespace {
// True for a folder as well as a file; any stat error, not just a missing path, counts as absent.
bool exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}
}  // namespace

__attribute__((weak)) std::string check_copied_files(void) {
  // Tested from the most basic fault up, so the first text returned names the earliest thing to
  // put right.
  if (!exists(g_root + "/exefs/main")) return "No game files yet";
  if (!game_version_of(g_root.c_str())) return "Wrong version of the game";
  struct stat st;
  // A plain file named romfs fails here too: only a folder passes.
  if (stat((g_root + "/romfs").c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "Game files incomplete, 0 of 0 files";
  return "";
}

__attribute__((weak)) std::string check_game_files(void) {
  std::string copied = check_copied_files();
  if (!copied.empty()) return copied;
  if (gamelib_present(g_root.c_str())) return "";
  // The library was not accepted above; whether its file is there at all tells an outdated build
  // from none.
  return exists(g_root + "/corvgame.dll") ? "Game code out of date" : "Game not built yet";
}

__attribute__((weak)) void *extract_thread(void *) {
  launcher_publish("Setting up the game files isn't in this build yet", true,
                   "Set them up with vellrun --setup FOLDER, then start vellrun again.");
  std::lock_guard<std::mutex> hold(g_lock);
  g_busy = false;
  return nullptr;
}

__attribute__((weak)) void prepare_shaders(bool) {}

__attribute__((weak)) void set_failure(int kind, int, const char *) {
  static const char *const head[7] = {"",
                                      "No game files found in that folder",
                                      "Those are game packages, not game files",
                                      "Setup didn't finish",
                                      "Wrong version of the game",
                                      "Your game files are incomplete",
                                      "The game code didn't build"};
  static const char *const hint[7] = {
      "",
      "Choose the folder that has the game's exefs and romfs folders in it.",
      "CORV Zazere needs the extracted exefs and romfs folders, not .xci, .nsp or .nca files.",
      "Make sure there's about 12 GB free and try again.",
      "CORV Zazere needs version 1.0.0, 1.0.1 or 1.1.0 of the game.",
      ("Some of the game's files are missing, usually from a copy or unzip that stopped partway. Copy them again and "
       "choose the folder again."),
      "Make sure there's about 2 GB free and try again. If it keeps happening, report it on GitHub."};
  // Kinds index both tables directly, which is why entry 0 is a filler; anything outside 1..6
  // publishes nothing.
  if (kind < 1 || kind > 6) return;
  launcher_publish(head[kind], true, hint[kind]);
}

__attribute__((weak)) std::string version_hint(const std::string &) {
  return "CORV Zazere needs version 1.0.0, 1.0.1 or 1.1.0 of the game.";
}

__attribute__((weak)) void picked(void *, const char *const *files, int) {
  // SDL passes a null list for a failed dialog and an empty one for a cancelled dialog; both keep
  // the earlier source.
  if (!files || !files[0]) return;
  std::lock_guard<std::mutex> hold(g_lock);
  g_src = files[0];
}

// The setup worker's own form also logs the error with its kind of window.
__attribute__((weak)) std::string picker_hint(const char *what) {
  const char *e = SDL_GetError();
  fprintf(stderr, "[launcher] %s window: %s\n", what, e);
  return e;
}
