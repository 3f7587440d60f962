// The submission ring and the timeline. All GPU work goes to the one queue in
// submissions numbered 1, 2, 3, ...; submission n signals g_vk.timeline with
// n, so the GPU has finished n exactly when the timeline's value is at least
// n. Fences, waits, slot reuse and deferred destruction are all expressed in
// these numbers.
//
// Work is recorded into a ring of 24 slots, each with a main and an upload
// command buffer (the upload one runs first in the same submission) and one
// set of descriptor pools. A slot is reused only after the GPU has finished
// its previous submission, so at most 24 submissions are in flight. The
// recorder thread makes the vkQueueSubmit2 calls, in order.
//
//   VkCommandBuffer cb = vk_cmd();       // begun on first use
//   rec_CmdDraw(cb, ...);
//   const uint64_t n = vk_pending_seq(); // the number this work will carry
//   renderer_submit();
//   ... later, from any thread ...
//   wait_why = "my reason";
//   vk_wait_seq(n);                      // the GPU has finished it
//
// Recording, submission and slot reuse happen on the one thread that records
// graphics work. `seq_lock` guards the last submitted number, the current slot
// and the slots' begun flags, so any thread may ask for the numbers; waits
// may come from any thread.
#pragma once

#include <vulkan/vulkan.h>

#include <atomic>
#include <cstdint>
#include <mutex>

enum { VK_SUB_SLOTS = 24, VK_WAIT_REASONS = 12 };

struct sub_slot {
  VkCommandBuffer main;
  VkCommandBuffer upload;  // submitted before `main` in the same submission
  uint8_t begun;           // main buffer begun
  uint8_t upload_begun;
  uint8_t timed;           // GPU timestamps were written
  uint8_t window_frame;    // the submission waits on a swapchain acquire
  uint8_t win_start;       // window-start timestamp written
  uint8_t between;         // interpolation replay or an in-between present
  uint64_t seq;            // the number of this slot's current or last work
  uint8_t reset_pending;   // buffers to be reset once the GPU passed `seq`
};

extern sub_slot subs[VK_SUB_SLOTS];
extern std::mutex seq_lock;

// Why the calling thread is about to wait for the GPU; set just before a
// wait, cleared by it. A wait without one counts as "other".
extern thread_local const char *wait_why;

// Called by the executor's start with the 24 slots' buffers; starts the ring
// of a new device afresh (nothing submitted, slot 0 current).
void vk_sub_slots_attach(const VkCommandBuffer main[VK_SUB_SLOTS], const VkCommandBuffer upload[VK_SUB_SLOTS]);
// A slot's command buffer (null before the slots were attached).
VkCommandBuffer vk_sub_slot_cb(int slot, bool upload);
// The slot being recorded (0..23).
int vk_cur_sub(void);

// The number of the last submission handed to the recorder. Written under
// seq_lock by the recording thread only; atomic so that the recording
// thread's own reads (every transient allocation asks) need no lock.
extern std::atomic<uint64_t> submit_seq;
// The number the next submission will carry (last submitted + 1).
inline uint64_t vk_pending_seq(void) { return submit_seq.load(std::memory_order_relaxed) + 1; }
// The number of the last submission handed to the recorder.
uint64_t renderer_issued_seq(void);
// The last number the recorder actually submitted.
uint64_t renderer_submit_seq(void);
// The number a fence set now waits for: the last submitted, plus 1 when the
// current slot already holds begun work for the next submission.
uint64_t renderer_fence_seq(void);
// The timeline's value now. Fatal on error.
uint64_t vk_completed_seq(void);

// Waits until the GPU has finished submission n (at once for 0). A number
// never handed out waits for the last one handed out instead (logged). More
// than 10 s, or a lost device, ends the process.
void vk_wait_seq(uint64_t n);

// The current slot's main command buffer, begun on first use. Reusing a slot
// first waits for the GPU to finish its previous submission. Every draw
// asks, and most find the buffer begun: that answer is inline.
extern VkCommandBuffer vk_cmd_open;  // the begun buffer of the pending submission, or null
VkCommandBuffer vk_cmd_begin(void);
inline VkCommandBuffer vk_cmd(void) { return vk_cmd_open ? vk_cmd_open : vk_cmd_begin(); }
// The current slot's upload command buffer, begun on first use with a full
// memory barrier as its first command.
VkCommandBuffer vk_upload_cmd(void);
// A descriptor set from the current slot's pools.
VkDescriptorSet vk_alloc_set(VkDescriptorSetLayout layout);

// Ends and submits the current slot; `wait` (binary, at colour-attachment
// output) and `signal` are a window frame's semaphores, or null. Without
// recorded work and without semaphores nothing is submitted.
void vk_submit_extra(VkSemaphore wait, VkSemaphore signal);
inline void renderer_submit(void) { vk_submit_extra(VK_NULL_HANDLE, VK_NULL_HANDLE); }
// Submits and waits for everything.
void renderer_flush(void);
// Waits for everything already submitted (the open slot is not submitted).
void renderer_sync(void);
// The game's sync wait for fence number n; with GPU overlap the fence of one
// frame is waited only when the next frame's fence is asked for.
void renderer_wait_seq(uint64_t n);
// Whether game fences are waited one frame late (decided once, logged).
bool overlap_on(void);

// Total ns spent in GPU waits; submissions made since start.
uint64_t vk_cum_wait_ns(void);
uint64_t vk_submissions(void);

// The GPU-overlap decision. `gmir`: the guest-memory mirror is in use;
// `overlap` and `watch`: CORVHOST_GPU_OVERLAP and CORVHOST_OVERLAP_WATCH (null
// when unset); `watch_works`: the write watch answered the probe of the last
// heap page.
struct vk_overlap_decision {
  bool on;
  bool probe;  // the write watch is asked (and its pages marked)
  char line[256];
};
vk_overlap_decision vk_overlap_decide(bool gmir, const char *overlap, const char *watch, bool watch_works);

// What the executor does at a command buffer's boundaries, set by the
// executor when it is linked: pass_end ends its open render pass (before a
// submission ends the buffer, and before another recorder records into the
// buffer), state_forget makes its dynamic-state filter record every state
// again (when a buffer begins, and after another recorder set state in it).
// Unset, no pass is open and no state is remembered.
inline void (*vk_sub_pass_end)(void) = nullptr;
inline void (*vk_sub_state_forget)(void) = nullptr;
inline void vk_sub_end_pass(void) {
  if (vk_sub_pass_end) vk_sub_pass_end();
}
inline void vk_sub_forget_state(void) {
  if (vk_sub_state_forget) vk_sub_state_forget();
}
// Render passes begun since the last submission: the executor counts them
// and submits early after a number of them; each submission sets it back to 0.
extern int32_t passes_in_sub;
// What deferred destruction runs after every submission to destroy what the
// GPU no longer uses (vk_dead.h sets it when it is linked; unset, nothing
// was deferred).
inline void (*vk_sub_collect_dead)(void) = nullptr;

// What runs once the GPU may have finished more work: after each
// submission and after every wait the game's fences, syncs and flushes make
// (deferred or not), so that what the GPU stored is in guest memory when the
// game can look. The storage snapshots set it when they are linked, to bring
// back what dispatches stored into their ring copies; unset, nothing does.
inline void (*vk_sub_gpu_done)(void) = nullptr;
inline void vk_sub_note_gpu_done(void) {
  if (vk_sub_gpu_done) vk_sub_gpu_done();
}

// Whether the render queue runs a render thread (its first question decides
// and starts it): set by the render queue when it is linked. Unset, there is
// none.
inline bool (*vk_render_thread)(void) = nullptr;
inline bool vk_render_thread_on(void) { return vk_render_thread && vk_render_thread(); }

// Counters for the statistics. `interval` ones are taken and cleared by
// vk_submit_stats_take.
struct vk_submit_stats {
  uint64_t wait_ns;      // interval: ns in timeline waits
  uint64_t deferred;     // interval: fence waits put off (GPU overlap)
  uint64_t flushes;      // interval: renderer_flush calls
  uint64_t slot_wait_ns; // interval: ns waiting to reuse a slot
};
void vk_submit_stats_take(vk_submit_stats *out);

struct vk_wait_reason {
  const char *why;
  uint64_t ns;
  uint64_t count;
};
// Copies the wait table (entries with a reason, in the order first seen) and
// clears it; returns the number of entries.
int vk_wait_table_take(vk_wait_reason out[VK_WAIT_REASONS]);
