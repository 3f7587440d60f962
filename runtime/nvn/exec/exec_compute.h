// Compute dispatch: one recorded CMD_DISPATCH runs the compute stage of the
// bound program. The first dispatch of a program translates it at once (on
// this thread) and queues its pipeline; until the pipeline is ready, or when
// the program cannot run, the dispatch is skipped with its reason. Storage
// ranges the game binds in the guest heap reach the shader through the fast
// storage buffer: copied in before the dispatch, the written windows copied
// back after it.
//
// The list executor calls dispatch_compute only outside frame-interpolation
// replays. Command-list thread only.
#pragma once

#include <cstdint>

#include "nvn/exec/exec_snap.h"
#include "nvn/exec/exec_state.h"
#include "nvn/exec/exec_stats.h"
#include "nvn/vulkan/exec/vk_gfast.h"

struct compute_rec;

// One CMD_DISPATCH: three work-group counts.
void dispatch_compute(uint32_t x, uint32_t y, uint32_t z);

enum { CS_TAB = 256 };

// Compute records by code address, searched linearly; never removed before
// the executor's reset. Programs that find the table full still get one
// record each, kept apart.
struct cs_entry {
  uint64_t code;
  compute_rec *rec;
};
extern cs_entry g_cs_tab[CS_TAB];
extern int g_cs_n;

// The fast-storage map the shader reads (GMap): per range the heap offset of
// its start, its size, its offset in the fast buffer in words, and its write
// window (first used byte - start in bits 0-7, words up to the last used
// byte from bit 8); then the range count and the dispatch's stamp.
struct gmap_entry {
  uint32_t start, size, word, window;
};
struct gmap_block {
  gmap_entry e[GMAP_ENTRIES];
  uint32_t count, stamp, pad[2];
};
static_assert(sizeof(gmap_block) == 272, "the fast-storage map is 272 bytes");
extern gmap_block gmap_tab;

// The pending fast-storage regions the heap writes back after the dispatch
// (GMAP_ENTRIES and gfast_region are the fast buffer's, vk_gfast.h).
extern gfast_region gfast_back[GMAP_ENTRIES];
extern uint16_t gfast_slots[GMAP_ENTRIES];
extern int gfast_n;
extern uint32_t gfast_stamp;

// Dispatches recorded (statistics): stat_dispatches (exec_stats.h).

// The fast-storage layout of the 16 storage bindings: the ranges inside the
// heap (below `limit`, a heap offset) that `covers` accepts, at 256-byte
// granularity, overlapping ones merged, placed one after another in the fast
// buffer. Fills the map and the write-back list; returns the range count, 0
// when the layout would reach the store flags (nothing is used then).
int gfast_plan(const st_range bindings[ST_STORAGE_SLOTS], uint64_t limit, bool (*covers)(uint64_t, uint64_t),
               gmap_block *map, gfast_region back[GMAP_ENTRIES], uint16_t slots[GMAP_ENTRIES]);

// The executor's reset (render thread, the queue drained and the device
// idle): every compute record is destroyed with what it made on the device,
// and the table and the fast-storage map are forgotten.
void compute_reset(void);
