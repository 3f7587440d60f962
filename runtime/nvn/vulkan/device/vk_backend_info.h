// What presentation and the overlay ask of the back end about its
// neighbours: shader builds still pending, and the game's window origin.
#pragma once

// Shader and pipeline build jobs queued or running.
int vk_builds_pending(void);
// The game's window origin is lower-left (NVN origin mode 0): the present
// flips the image vertically.
bool renderer_origin_lower_left(void);
