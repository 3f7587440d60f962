// What the runtime and the setup read of the game's program description
// (main.npdm): the main thread's values and the program id.
#pragma once

#include <cstdint>

// Main thread priority and stack size from a program description; false
// (with 44 and 0x100000) when the file is missing, short or not one.
bool npdm_main_thread(const char *path, int *priority, uint32_t *stack_size);

// The program id in the ACI0 section the header points to; 0 when the file is
// missing, shorter than the 128-byte header, or a magic or the offset is wrong.
uint64_t npdm_read_program_id(const char *path);
