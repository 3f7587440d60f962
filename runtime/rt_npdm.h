// The main thread's values from the game's program description (main.npdm).
#pragma once

#include <cstdint>

// Main thread priority and stack size from a program description; false
// (with 44 and 0x100000) when the file is missing, short or not one.
bool npdm_main_thread(const char *path, int *priority, uint32_t *stack_size);
