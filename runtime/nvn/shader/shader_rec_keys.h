// Variant recording: whether the executor builds variant records at its
// misses, and where a noted record goes: the seen list (shader_seen.h) and,
// when CORVHOST_RECORD_KEYS names a file, that record-keys file, into which
// every distinct line is appended once (across runs too: the lines already
// in the file are read before the first append).
#pragma once

#include <cstdint>

#include "nvn/shader/shader_rec.h"

// CORVHOST_RECORD_KEYS names a file (an empty value counts as unset) or the
// seen list is on.
bool shader_rec_recording(void);
// Notes one record: the seen list first, then the record-keys file.
void shader_rec_note(const shader_rec *rec);
// Adds to `set` the hash of each line of the record-keys file at `path`, as
// shader_rec_note hashed the line when it wrote it (a CR before the line
// feed and lines of other kinds aside). A file that cannot be opened adds
// nothing.
void shader_rec_keys_read(const char *path, shader_hash_set *set);
// Adds a line hash to the record-keys set; true when it was new.
bool seen_add(uint64_t hash);
