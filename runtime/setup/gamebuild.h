/*
 * The game-code build: turns the game's three program modules into the game
 * library corvgame.dll. The generator translates each module into C sources
 * (numbered chunk sources and one table source), the compiler compiles them
 * (up to 64 jobs at once, the largest sources first, while the generators are
 * still writing), one link makes the library, and the build cache of the game
 * folder decides what earlier or interrupted builds left that can be reused
 * and installs the library. Runs on the caller's thread; one build at a time
 * in a process.
 */
#ifndef VELL_RUNTIME_SETUP_GAMEBUILD_H
#define VELL_RUNTIME_SETUP_GAMEBUILD_H

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct gamebuild_progress {
  /* fraction 0..1 (never decreasing) and a short text; may be null */
  void (*progress)(double fraction, const char *text);
  /* wanted parallel compile jobs; used clamped to 1..64 */
  int jobs;
  /* true to stop; may be null */
  bool (*cancelled)(void);
  /* 1 asks for the iOS export, which this build refuses; 0 the desktop build */
  int mode;
} gamebuild_progress;

/* True when corvgame.dll and its .id file were installed in the game folder;
 * otherwise message holds one sentence for the player (details in the log). */
bool gamebuild_run(const char *game_folder, const gamebuild_progress *progress, char *message,
                   size_t message_size);
/* Always false in this build. */
bool gamebuild_killed(void);
/* True when a generator of the latest build was stopped by a security check. */
bool gamebuild_cfg_stopped(void);

#ifdef __cplusplus
}
#endif

#endif /* VELL_RUNTIME_SETUP_GAMEBUILD_H */
