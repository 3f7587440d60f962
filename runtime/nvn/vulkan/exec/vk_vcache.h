// The vertex cache: device-local copies of the page-aligned guest-heap ranges
// that draws bind as vertex or index data. Reading host memory through the
// heap import on every draw is slow, and most of the game's meshes never
// change; so each range is copied once, and before every submission only the
// 4 KiB pages the CPU wrote since the last copy are copied again (the page
// write tracking's generations say which). A range the GPU writes through a
// storage binding is never cached: the copy would miss the GPU's stores.
//
// The copies are recorded into the submission's upload command buffer, which
// runs before its main one, so every draw of a submission reads the data as
// it stood when the submission was made.
//
// Render thread only (lookups and flushes both run there), except
// vc_mark_written_pages.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>

#include "nvn/vulkan/submit/vk_submit.h"

enum {
  VC_SLOTS = 8192,
  VC_PROBE = 16,
  VC_DEAD = 1024,
  VC_REGIONS = 64,
};
constexpr uint64_t VC_MAX_RANGE = 0x4000000;     // 64 MiB: larger ranges are declined
constexpr uint64_t VC_MAX_BYTES = 0x30000000;    // 768 MiB of copies at most
constexpr uint64_t VC_GROUP_GAP = 0x40000;       // entries this close share one write-watch query

// 1 with the cached buffer and the address's offset inside it, 0 when the
// caller must bind the guest heap itself (or copy).
int vcache_lookup(uint64_t address, uint64_t length, VkBuffer *buffer, VkDeviceSize *offset);
// Before each submission: brings every entry the submission used up to date.
void vc_flush(void);

// Where the cache asks about page writes: the page write tracking, set where
// it is linked (vk_vcache_pages.cpp). Without it the cache stays off.
struct vc_page_source {
  bool (*ready)(void);
  int (*written)(uint64_t address, uint64_t length, uint32_t since, uint32_t *out, bool check_gpu);
  int (*seen)(uint64_t address, uint64_t length, uint32_t since);
  // Whether a page of the range carries the GPU's store mark (no query).
  bool (*gpu_marked)(uint64_t address, uint64_t length);
  const uint64_t *epoch;
};
extern vc_page_source vc_pages;

// What a hit's answer rests on besides its range: the submission being
// recorded (a hit marks its entry used by it), the GPU's store marks (they
// can turn a hit into a bypass) and the cache's generation, which every
// change of the table or of the on/off decision raises. While the stamp
// taken right after a hit stays current, a lookup of the same range would
// give the same buffer and offset with no effect but its count, so a caller
// may keep the answer and call vc_count_hit instead.
struct vc_stamp {
  uint64_t seq, epoch, gen;
};
extern uint64_t vc_gen;
// -1 undecided, 0 off, 1 on (hits happen only while on).
extern int vc_state;
inline vc_stamp vc_stamp_now(void) {
  return {submit_seq.load(std::memory_order_relaxed), vc_pages.epoch ? *vc_pages.epoch : 0, vc_gen};
}
inline bool vc_stamp_current(const vc_stamp &s) {
  return s.gen == vc_gen && s.seq == submit_seq.load(std::memory_order_relaxed) && vc_pages.epoch &&
         s.epoch == *vc_pages.epoch;
}
extern uint64_t prof_vc_hits, vc_cum_hits;
inline void vc_count_hit(void) {
  prof_vc_hits++;
  vc_cum_hits++;
}
// Pages the write watch reported to someone who does not keep generations
// (the overlap probe): the cached copies holding them are copied again at
// the next flush. Any thread.
void vc_mark_written_pages(const uint64_t *pages, int64_t count);
// Turns the cache off, or on again as CORVHOST_VK_VCACHE and the page write
// tracking allow, from the next lookup on (benchmarks compare both in one
// run). Entries stay.
void vc_set_on(bool on);
// Frees every buffer and forgets every entry (the executor's reset, with the
// GPU idle). The on/off decision stays.
void vc_reset(void);

// Counters. The `prof_` ones are interval counters for the statistics line
// (vc_stats_take clears them); the `cum_` ones only grow.
extern uint64_t prof_vc_hits, prof_vc_bypass, prof_vc_copied, prof_vc_queries, prof_vc_scan_pages, prof_vc_scan_ns;
struct vc_totals {
  uint64_t hits;        // lookups answered from the cache
  uint64_t bypass;      // lookups declined for GPU-written ranges
  uint64_t copied;      // bytes copied into the cache
  uint64_t flushes;     // flushes with pending entries
  uint64_t live;        // entries with a buffer now
  uint64_t bytes;       // bytes of those buffers
  uint64_t dead;        // buffers waiting for the GPU before they are destroyed
};
vc_totals vc_totals_now(void);
struct vc_interval {
  uint64_t hits, bypass, copied, queries, scan_pages, scan_ns;
};
void vc_stats_take(vc_interval *out);

