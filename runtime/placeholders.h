// Stand-ins for neighbours of the runtime core that are built later (the
// start screen and the guarded removal of game files).
// Each does the least its callers need and is replaced, function by function,
// when its own component exists. None of this is the system's behaviour.
#pragma once

// Start screen: returns when the player chose to play.
void launcher_run(const char *game_folder);

// Guarded removal of game files: deletes <folder>/<name> when it is one of the
// names the setup itself creates, inside <data root>/extracted, never through
// a link. True when it was deleted or did not exist.
bool rt_remove_game_file(const char *folder, const char *name);
