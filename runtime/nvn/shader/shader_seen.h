// The shader seen list: every distinct variant line (shader_rec.h) the game
// has used, kept across runs in "cache/shader_seen.txt" under the data root
// (the working folder), so that start-up preparation can build the same
// programs and pipelines before the game needs them.
//
// The file: an optional first line "# shader_seen game <16 hex digits>"
// (the game fingerprint of the preparation run that last rewrote it), then
// one record line per line. A reader takes a line as a record when, with its
// trailing spaces and carriage returns removed, it is not empty and begins
// with "C" or "G"; anything else is ignored, and a record is known by the
// hash of that trimmed text.
//
// The executor's thread only formats, hashes and queues a line; a writer
// thread appends the queue in batches (one open, one close) a second after
// the first new line of a burst, and an exit handler writes what is left
// unless the writer is busy. At most 20000 records go into the file. With
// CORVHOST_SHADER_SEEN=0 nothing is noted, read or written.
#pragma once

#include <cstddef>
#include <cstdint>

struct shader_rec;

// The seen list is on unless CORVHOST_SHADER_SEEN is a non-empty number 0
// (read once).
bool shader_seen_on(void);

// Queues the record's line unless it was queued before in this process (a
// graphics record needs both hashes, a compute record its cs hash).
void shader_seen_note(const shader_rec *rec);

// Whether the line is one of the built-in shipped list (empty in this build).
bool shader_seen_shipped(const char *line);
// The built-in shipped list, in the seen file's record format.
const char *shader_prep_shipped_list(void);

// The whole seen file (malloc'd; the caller frees it), null when the list is
// off or the file is missing; *game_id from a header at the very start, else 0.
char *shader_seen_read(uint64_t *game_id);

// After a preparation run: remembers the game fingerprint (a later batch
// that starts a new file writes it as header), and with a text replaces the
// file whole with the header and the text.
void shader_seen_prep_done(uint64_t game_id, const char *text);

// Writes the queued lines now, as the exit handler does (waiting for the
// writer when it is busy).
void shader_seen_flush(void);

// The hash that identifies a record line: FNV-1a of the text without its
// line end and trailing spaces or carriage returns; `len` bytes of `line`.
uint64_t shader_seen_line_hash(const char *line, size_t len);
