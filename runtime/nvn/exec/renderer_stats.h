// The renderer's statistics: the text of the periodic FPS line, the
// overlay's counters, the slow-frame report's counters and the hitch line.
// The numbers come from the submission ring, the transient ring, the GPU
// timers, the recorder and the executor's own counters.
#pragma once

#include <cstdint>

// The executor's counters for the statistics text. The interval ones are
// taken (and cleared) each time the text is made.
struct vk_exec_stats {
  uint64_t draws, skipped, skipped_held, passes, dispatches, fbcopy, snap_bytes, snaps;
  // Copy aliases made in the interval, and the live ones.
  uint64_t alias_made, alias_renamed, alias_stencil_only, alias_copied_later;
  int alias_live;
  // Executed command records by opcode, since start.
  uint64_t cmd_counts[60];
  // With CORVHOST_VK_PROF: ms of the executor's steps (the submissions'
  // time is the recorder's, rec_stats).
  double exec_ms, draw_ms, pre_ms, key_ms, dyn_ms, sets_ms, tex_ms, upload_ms, vtx_ms;
  uint64_t tex_checks, tex_samples, tex_full, tex_dynamic;
  double tex_full_mb;
  // Pass ends in the interval by calling site (the caller's source line; 0
  // the submission's), sorted by site: the first 32 sites that ended any.
  uint32_t pass_end_site[32], pass_end_count[32];
  int pass_end_sites;
  int heap_chunks;         // guest-heap chunks imported (0: no chunks)
  uint64_t heap_chunk_mb, heap_misses;
  uint8_t heap_lazy;
  uint64_t pointer_scans, pointer_skipped;
  double pointer_scan_mb;
  uint64_t views_created;
  uint64_t vc_hits, vc_in_place, vc_queries, vc_pages;
  double vc_copied_mb, vc_query_ms;
  uint64_t tex_unwritten;
  uint64_t cbuf_reused, cbuf_copied;
  uint64_t hook_draws, hook_known;
  uint64_t memo_program, memo_pipeline, memo_of;
  uint64_t sets_reused, sets_written;
};
// Takes the executor's interval counters (a stand-in gives zeros).
void vk_exec_stats_take(vk_exec_stats *out);
// Cumulative executor time in ns and draws (the hitch line).
uint64_t vk_exec_busy_ns(void);
uint64_t vk_exec_draws_total(void);
// Cumulative draws and dispatches skipped because their program or pipeline
// was still building, and skipped for any reason (the build hold's counters).
uint64_t vk_exec_build_skips(void);
uint64_t vk_exec_skips_total(void);
// Adds draws skipped in frames the build hold held to the statistics.
void vk_exec_note_held(uint64_t draws);

// The skip statistics of the draw path, when skip logging is on.
struct vk_skip_top {
  int reason;
  uint8_t compute;
  uint64_t hash, key, fs_hash, fs_key, count, seconds;
};
struct vk_skip_report {
  uint64_t total;
  uint64_t reasons[12];
  vk_skip_top top[4];
  int ntop;
};
// Fills the report and clears the reason counters; false when skip logging
// is off.
bool skip_stats_take(vk_skip_report *out);
// The names of the twelve skip reasons, in order.
extern const char *const vk_skip_reason_names[12];

// The statistics text for the FPS line (one 2048-byte buffer, valid until
// the next call); logs the lines that go with it and clears the interval
// counters it prints. On the presenting thread.
const char *renderer_stats(void);

struct renderer_hud_info {
  // Draws, render passes and dispatches since the start, as the executor
  // counts them at the moment of the call; shaders built since the start.
  uint64_t draws, passes, dispatches, compiles;
  double gpu_ms;  // -1: unknown
  uint32_t live_textures;
  uint64_t live_texture_bytes;
  uint64_t device_local_used;
  char device[256];
  const char *backend;
};
// Counters for the overlay, on the presenting thread; returns "Vulkan".
const char *renderer_hud(renderer_hud_info *out);

// Counters for the slow-frame report: submissions, GPU wait ns, heap imports.
void renderer_slow_counters(uint64_t *submissions, uint64_t *gpu_wait_ns, uint64_t *heap_imports);

// With CORVHOST_VK_PROF: logs the hitch line when the previous call (at host
// time `now_ns`) was more than 50 ms before this one.
void vk_prof_frame(uint64_t frame, uint64_t now_ns);
