// Storage snapshots and the storage ring. With game fences waited one frame
// late (GPU overlap), the game's CPU may rewrite a storage buffer while the
// GPU still has to read what the buffer held when the work was recorded.
// For each draw and dispatch, every bound storage range in the guest heap is
// either read in place or replaced by a copy in a 16 MiB ring that sits in
// the heap range right after the game's own heap, so that shaders reach the
// copy through the same heap binding. A record per range decides, from
// content hashes and (where the OS tracks page writes) from the CPU's writes,
// which ranges need copies.
//
// The effective storage bindings (sb_eff, with sb_eff_on) replace the
// execution state's storage bindings wherever storage ranges are bound.
//
// Command-list thread only.
#pragma once

#include <cstdint>

#include "nvn/exec/exec_state.h"
#include "nvn/exec/exec_stats.h"

// The guest heap's base: shaders address storage as offsets from it.
constexpr uint64_t GHEAP_BASE = 0x7240000000ull;
enum { RS_TAB = 512 };
constexpr uint64_t SNAP_RING_BYTES = 16ull << 20, SNAP_HALF_BYTES = 8ull << 20;
// Ranges longer than this are always read in place.
constexpr uint64_t SNAP_MAX_RANGE = 0x400000;

// The ring's heap offset (the game's heap size rounded up to 64 KiB); its two
// halves, the half in use and its cursor, and per half the submission after
// which it was last left.
extern uint64_t snap_base;
extern int snap_half;
extern uint64_t snap_off;
extern uint64_t snap_half_seq[2];

// One storage range the executor has seen bound.
enum : uint8_t { RS_PROBE = 0, RS_COPY = 1, RS_IN_PLACE = 2 };
enum : uint8_t { RS_USE_STORES = 1, RS_USE_INPUT = 2, RS_USE_UNKNOWN = 4 };
struct rs_record {
  uint64_t address, length;
  uint64_t copy;      // guest address of the copy in the ring, 0 none
  uint64_t baseline;  // compute: the guest bytes at copy time, right after the copy; 0 none
  uint64_t hash;      // content hash at copy time
  uint64_t bound_frame, run_frame;
  uint64_t piece_hash[3];  // first page, inner pages, last page
  uint32_t gen;        // snapshot generation at copy time
  int32_t level_gen;   // level generation at the last bind
  uint32_t page_gen;   // page-write generation of the last watch check
  uint32_t checks;     // watch checks made
  uint8_t state;       // RS_*
  uint8_t gpu_pieces;  // bit 0 first page, 1 inner pages, 2 last page: written by the GPU
  uint8_t use;         // RS_USE_* bits
  uint8_t inner_rewritten;
  uint8_t by_compute, by_draw;
  // The copy in force was made for a draw's read (not because the CPU keeps
  // writing the range): a dispatch that stores into the range writes the
  // range itself.
  uint8_t draw_copy;
  uint8_t pad[1];
};
static_assert(sizeof(rs_record) == 104, "a range record is 104 bytes");
extern rs_record rs_tab[RS_TAB];
extern int nrs;
// Per record: the frame of the last CPU write the watch saw.
extern uint64_t rs_store_frame[RS_TAB];

// The effective storage bindings of each stage, in force while sb_eff_on.
extern st_range sb_eff[ST_STAGES][ST_STORAGE_SLOTS];
extern uint8_t sb_eff_on;

// Bytes copied and copies made (statistics): stat_snap_bytes and
// stat_snap_copies (exec_stats.h).

// The compute store table, kept by the dispatch path from the GPU's store
// reports: per compute program the storage slots it stored into, and per
// slot how many reports mapped it (saturating at 255).
enum { CSW_TAB = 128 };
struct csw_entry {
  uint64_t code;
  uint16_t stored;
  uint8_t mapped[16];
  uint8_t pad[6];
};
static_assert(sizeof(csw_entry) == 32, "a store-report entry is 32 bytes");
extern csw_entry csw_tab[CSW_TAB];
extern int ncsw;

// A store report of compute program `code`: the slots it stored into and the
// slots the report's ranges mapped.
void csw_note_report(uint64_t code, uint16_t stored, uint16_t mapped);
// The entry of a program, or null.
const csw_entry *csw_find(uint64_t code);
// Whether the current compute shader writes storage buffers (set by the
// dispatch before its snapshots).
extern uint8_t st_cs_stores;

// Whether snapshots are in force; decided once the game's heap has a size.
bool snap_on(void);
// The game's heap size (SetHeapSize).
uint64_t snap_heap_size(void);
// Replaces the stage's storage bindings in sb_eff for the slots in `mask`:
// the vertex, fragment and geometry stages of a draw with the slots their
// shaders read the descriptors of (the translation's driver-constant groups),
// a dispatch's stage 5 with all 16.
void snap_apply(int stage, uint32_t mask);

// What dispatches stored into the ring copies they read goes back into the
// ranges, for every submission the GPU has finished (the submission ring
// calls it after submissions and waits; any thread).
void snap_gpu_done(void);

// Ring space of `size` bytes (a guest address), or 0 when the ring cannot
// give it now.
uint64_t ring_take(uint64_t size);

// The executor's reset: records and ring start afresh, and whether snapshots
// are in force (and where the ring goes) is decided again at the next use.
void snap_storage_reset(void);

// For tests: the decision made again from these inputs (the ring is
// committed when it comes out on), and the log caps reset.
void snap_decide_for(uint64_t heap_size, bool overlap, bool mirror);
