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
// Adds a line hash to the record-keys set; true when it was new.
bool seen_add(uint64_t hash);
