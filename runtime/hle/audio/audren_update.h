// The renderer's update request: the game's input buffer (memory pools,
// voice channel resources, voices with their wave buffers, effects, mixes,
// sinks) parsed into the renderer's records, and the response with playback
// progress written back. Every section is bounded by the real buffer size:
// a section that does not fit is read as empty, and nothing is read or
// written outside the two buffers. The caller holds the renderer lock.
#pragma once

#include <cstdint>

#include "hle/audio/audren_core.h"

enum : uint32_t {
  AUDREN_HEADER_SIZE = 0x40,
  AUDREN_POOL_IN = 32,
  AUDREN_RES_IN = 112,
  AUDREN_VOICE_IN = 368,
  AUDREN_WAVEBUF_IN = 56,
  AUDREN_MIX_IN = 2352,
  AUDREN_SINK_IN = 320,
  AUDREN_CHANGED_MIX_MAGIC = 0xCAFEBABEu,
  AUDREN_SPLITTER_MAGIC = 0x48444E53u,  // "SNDH"
};

// Parses `in` into the records and writes the response into `out` (zeroed
// first). Either buffer may be of any size, including 0.
void audren_update(audren_core *r, const uint8_t *in, uint64_t in_size, uint8_t *out, uint64_t out_size);
