// Stand-ins for neighbours of the runtime core that are built later (the
// start screen, the guarded removal of game files and the window loop).
// Each does the least its callers need and is replaced, function by function,
// when its own component exists. None of this is the system's behaviour.
#pragma once

// Start screen: returns when the player chose to play.
void launcher_run(const char *game_folder);

// Guarded removal of game files: deletes <folder>/<name> when it is one of the
// names the setup itself creates, inside <data root>/extracted, never through
// a link. True when it was deleted or did not exist.
bool rt_remove_game_file(const char *folder, const char *name);

// Window loop on the main thread: returns the reboot kind once a reboot is
// requested (the process ends elsewhere when it is asked to quit).
int ui_run(void);

// Graphics back end: what the boot loop asks of it around a reboot.
void backend_clear_window(void);
void backend_reset(void);
void backend_guest_memory_reset(void);
void backend_quit(void);
