// Prepared programs and pipelines: the build side of start-up preparation
// (shader_prep.h). One variant record (shader_rec.h) and the code of its
// stages, read from the game files, become a translated program_rec or
// compute_rec and a pipeline_rec, kept in the preparation tables
// (prep_table.h) by content, where the executor finds them on a miss. The
// translation runs on the calling thread; compiles and pipeline builds are
// preparation jobs on the build workers, counted until they end. At the end
// of a batch the pipeline cache is saved and, with CORVHOST_VK_GPL_PROBE on
// a driver that has graphics pipeline libraries, a sample of the prepared
// pipelines is built again whole and from libraries and timed.
#pragma once

#include <cstdint>

#include "nvn/shader/maxwell.h"
#include "nvn/shader/shader_rec.h"

// The code of one stage: `length` bytes (code and its constant data, the
// bytes the code hash covers) followed by at least 256 zero bytes; the
// constant data sits at `const_offset` (0: none) and has `const_size` bytes.
struct prep_blob {
  const uint8_t *code;
  uint32_t length;
  uint32_t const_offset;
  uint32_t const_size;
};

// Whether the Vulkan device exists (nothing can be prepared before).
bool renderer_prepare_begin(void);
// Prepares one record: `first` is the vertex (or compute) stage, `second`
// the fragment stage (not read for compute). True when it was prepared
// before or its jobs were queued; false when its program failed to
// translate (now or earlier in the process). The blobs may be freed when it
// returns.
bool renderer_prepare(const shader_rec *rec, const prep_blob *first, const prep_blob *second);
// Preparation jobs queued and not finished yet.
int renderer_prepare_pending(void);
// Ends a batch once nothing is pending: saves the pipeline cache, logs the
// first batch's pipeline count, runs the library probe when it is on.
void renderer_prepare_end(void);

// Compute key of a compute record (code hash and local sizes); never 0.
uint64_t prep_compute_key(uint64_t cs_hash, uint32_t x, uint32_t y, uint32_t z);
// The stage keys a draw of this record would translate its program with.
void prep_stage_keys(const shader_rec *rec, shader_key *vkey, shader_key *fkey);
// Pipeline keys that a second record produced again (not built twice).
int prep_pipe_dup_count(void);
