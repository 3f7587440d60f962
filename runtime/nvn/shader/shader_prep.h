// Start-up shader preparation: builds the programs, compute programs and
// pipelines of every known variant before the game needs them.
//
// The variants are record lines (shader_rec.h) from a variant list (the
// file CORVHOST_SHADER_LIST names, else the shipped list) and from the seen
// list of earlier runs (shader_seen.h). Their stage code comes from the game
// files, not from guest memory: every shader container ("BNSH") in the RomFS
// folder's files named *bfsha, *.ptcl or *.arc, and in the read-only and
// data segments of "<romfs>/../exefs/main", is indexed once per process by
// the code hash of each stage, so that a record's hashes lead to the bytes.
// Each record then goes to renderer_prepare (vk_prepare.h) and the run waits
// for the queued builds.
#pragma once

#include <cstddef>
#include <cstdint>

// One run (runs never overlap). The progress callback gets (done, total);
// the cancel flag, when given, stops handing out work once non-zero. False
// when there was nothing to prepare or no GPU device yet.
bool shader_prep_run(const char *romfs_dir, void (*progress)(int done, int total), const int *cancel);

// At the game's first device initialisation: a run without progress or
// cancel when CORVHOST_SHADER_PREP is a non-zero number. Returns 1 when a
// run prepared something, else 0.
int shader_prep_boot(const char *romfs_dir);

// ---- the index, for tests and tools ----

struct prep_index_entry {
  uint64_t hash;
  uint32_t source;       // index into the source table
  uint32_t offset;       // of the stage code within the source
  uint32_t length;       // constant-data offset + constant-data size
  uint32_t const_offset;
  uint32_t const_size;
};

// Indexes a folder tree (at most 7 folders deep) and the main executable
// beside it, when the index is still empty; returns the number of entries.
size_t shader_prep_index(const char *romfs_dir);
// Indexes the containers in `size` bytes of one source (returns whether a
// container magic was seen). Source numbers are the caller's.
bool shader_prep_index_bytes(const uint8_t *data, size_t size, uint32_t source);
// The entry of a code hash, or null.
const prep_index_entry *shader_prep_lookup(uint64_t hash);
// Entries in the index.
size_t shader_prep_index_size(void);
// The game fingerprint: changes when the game's shader set changes,
// independent of the order of indexing; never 0.
uint64_t shader_prep_fingerprint(void);
// Forgets the index and its sources (tests only).
void shader_prep_index_clear(void);
