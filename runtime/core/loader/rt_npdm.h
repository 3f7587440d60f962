// What the runtime and the setup read of the game's program description
// (main.npdm): the main thread's values and the program id.
#pragma once

#include <cstddef>
#include <cstdint>

// Main thread priority and stack size from a program description; false
// (with 44 and 0x100000) when the file is missing, short or not one.
bool npdm_main_thread(const char *path, int *priority, uint32_t *stack_size);

// The program id in the ACI0 section the header points to; 0 when the file is
// missing, shorter than the 128-byte header, or a magic or the offset is wrong.
uint64_t npdm_read_program_id(const char *path);

// Whether the program description at `path` is one of program `want`: a
// regular file whose ACI0 section names that id. Otherwise `why` receives
// the reason, naming the file: missing, not a file, damaged (no program id
// can be read) or another program's. The setup's status and the boot loop
// both ask this, so that they refuse the same files with the same words.
bool npdm_check(const char *path, uint64_t want, char *why, size_t size);
