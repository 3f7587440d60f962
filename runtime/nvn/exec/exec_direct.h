// Direct guest buffers for draws: whether one guest range of a draw (a
// vertex stream or an index list) can be bound in place, and with which
// buffer and offset. Ranges in the imported guest heap are bound from the
// vertex cache or from the heap's own buffer; anything else is copied by the
// draw. While interpolation records a frame, each range bound in place is
// also copied privately, so that the frame's replays draw the bytes the
// frame drew even when the game rewrites them in between.
//
// Command-list thread only.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>

enum { GD_VERTEX = 0, GD_INDEX = 1 };
enum { IVC_MAX = 64, IV_WINDOW = 32 };
constexpr uint64_t IVC_SIZE = 2ull << 20;
constexpr uint64_t IV_MAX_COPY = 1ull << 20;
constexpr uint64_t IV_POOL_CHECK = 64ull << 10;

// True with the buffer and offset when [address, address + length) can be
// bound in place; `kind` is GD_VERTEX or GD_INDEX.
bool guest_direct(int kind, uint64_t address, uint64_t length, VkBuffer *buffer, VkDeviceSize *offset);

// Bytes the draw path copied into upload memory for vertex and index data
// (the draw adds them); with the vertex cache's copies, what a frame's
// geometry costs in copies.
void gd_note_copied(int kind, uint64_t bytes);

struct gd_totals {
  uint64_t in_place[2];     // ranges bound in place, by kind (cache or heap)
  uint64_t from_cache[2];   // of those, from the vertex cache
  uint64_t copied[2];       // bytes the draw copied, by kind
  uint64_t iv_copies;       // interpolation copies made
  uint64_t iv_bytes;        // their bytes
  uint64_t iv_binds;        // replay binds served from them
  uint64_t iv_missed;       // replay binds that found none
  int nivc;                 // interpolation copy buffers
};
gd_totals gd_totals_now(void);

// Frame interpolation's vertex-data binds during replays: served from the
// frame's copies, rewritten since (always 0) and not found, since the last
// call.
void renderer_interp_geo_stats(uint64_t *binds, uint64_t *rewritten, uint64_t *missed);
