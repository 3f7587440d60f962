// The frame-interpolation mode: 0 off, 1 measure (record and match only), 2
// on. CORVHOST_INTERP ("0" or "off", "measure", anything else on) overrides
// the player's frame_interp setting. Read by the executor's vertex copies
// for replays as well as by interpolation and the window.
#pragma once

int interp_wanted(void);
