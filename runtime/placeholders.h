// Stand-ins for neighbours of the runtime core that are built later (the
// start screen).
// Each does the least its callers need and is replaced, function by function,
// when its own component exists. None of this is the system's behaviour.
#pragma once

// Start screen: returns when the player chose to play.
void launcher_run(const char *game_folder);
