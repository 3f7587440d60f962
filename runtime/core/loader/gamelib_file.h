// The game library's files as the runtime meets them before the system
// loader does: the library's ELF headers and segments against the file's
// size, and the identity in its ".id" file. The system loader maps every
// segment where its header says; a segment past the end of a file cut short
// is a bus error on first touch, so that is refused here, by name.
#pragma once

#include <cstddef>
#include <cstdint>

// Whether `path` is a regular file holding a 64-bit little-endian shared
// library for this processor whose program headers, section headers,
// loadable segments and dynamic section all lie inside the file, the
// dynamic section inside a loadable segment. On failure `why` (when not
// null) receives what is wrong, for instance "cut short: 5000 of 377408
// bytes". Opens without blocking (a FIFO is refused, never waited on).
bool gamelib_file_sound(const char *path, char *why, size_t size);

// The same check on bytes already read: `head` holds the first `head_len`
// bytes of a file of `file_size` bytes (at least its ELF header and program
// headers for a file that can pass).
bool gamelib_elf_sound(const uint8_t *head, size_t head_len, uint64_t file_size, char *why, size_t size);

// Whether "<lib_path>.id" holds exactly `id`: at most 127 bytes are read and
// trailing CR and LF characters are ignored. A file that cannot be opened
// or read (missing, a folder, a FIFO) does not match.
bool gamelib_id_file_matches(const char *lib_path, const char *id);
