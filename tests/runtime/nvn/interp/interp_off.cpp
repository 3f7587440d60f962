// For benchmark programs built without frame interpolation: no replay can
// hold an object, so a free waits for nothing, and no submitted list ever
// opens a recorded frame.
#include <cstdint>

#include "nvn/interp/interp_frame.h"
#include "nvn/interp/interp_replay.h"

void interp_free_begin(int, uint64_t) {}
void interp_free_end(void) {}
bool interp_list_submitted(uint64_t) { return false; }
