// The HLE heap: guest-visible memory that host code hands to the game
// (0x7092000000 to 0x70A0000000). Blocks are carved in order and never freed
// one by one; the whole heap starts again at each reboot.
#pragma once

#include <cstddef>
#include <cstdint>

// Zeroed guest memory of `size` bytes (the position advances by size rounded
// up to 64). hle_alloc(0) answers the current position and consumes nothing.
// Fatal "HLE heap exhausted" when the total would pass 0xE000000 bytes.
void *hle_alloc(uint64_t size);

// Reset hook: the next block starts at the bottom of the heap again.
void hle_heap_reset(void);
