// The render queue and the render thread.
//
// All GPU work of the game runs on one render thread, in the order the
// game's threads hand it over: submitted command lists, presents, texture
// and program destructions, uploads and flushes go into a ring of 1024 items.
// Producers queue under one mutex; the render thread takes and finishes
// items through two counters without it, and takes it only to sleep or to
// wake a waiter (two condition variables). Item numbers (from 1) serve as fence
// values: a sync fenced in a submitted list gets the number of the list's
// item, and a fence wait first waits until that item has run, then for the
// GPU submission number the render thread recorded after it. A producer is
// held back while 1024 items are outstanding, and a present also waits until
// the previous present has run, which keeps the game at most one frame ahead
// of presentation. The render thread with nothing queued, and a fence wait or
// a drain whose item has not run, watch the counters for up to 20 us before
// they sleep: most hand-overs then cost no sleep and no wake-up.
//
// With CORVHOST_RENDER_THREAD=0 there is no render thread: an item handed to
// the queue runs at once on the calling thread, with the same numbering and
// results.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

struct texture_host;
struct program_host;

enum rq_kind : int32_t {
  RQ_EXEC = 0,     // backend_execute(list)
  RQ_PRESENT = 1,  // the present path's present (g_rq_present_hook)
  RQ_DESTROY = 2,  // rq_texture_destroy(texture), rq_program_destroy(data), or destroy(data)
  RQ_UPLOAD = 3,   // backend_upload_now(texture, upload kind, data, p1..p4)
  RQ_FLUSH = 4,    // renderer_flush()
};

// One queued piece of work; fields a kind does not use are zero.
struct rq_item {
  int32_t kind;
  uint64_t list;            // exec: the command handle; destroy: a void (*)(void *), or 0
  texture_host *texture;    // present, destroy, upload
  uint64_t frame;           // present: frame number
  uint8_t new_frame;        // present: 1 for a new game frame, 0 for a repeat
  int32_t upload_kind;      // 0 RGBA, 1 NV12
  void *data;               // upload: a heap copy, freed by the upload;
                            // destroy: a program record (texture null)
  int32_t p[4];             // upload parameters, passed through
};
static_assert(sizeof(rq_item) == 64, "render-queue item is 64 bytes");

enum : uint64_t { RQ_RING = 1024, RQ_TABLE = 4096, RQ_WATCHES = 48 };

// Whether the render thread is used; the first call anywhere decides and
// starts it.
bool rq_on(void);

// Producers (any thread but the render thread). Each returns the item number.
// rq_submit scans the list for fence records (nested lists too) and gives
// each fenced sync the item's number.
uint64_t rq_submit(uint64_t list);
uint64_t rq_present(texture_host *texture, uint64_t frame, bool new_frame);
uint64_t rq_destroy_texture(texture_host *texture);
// Frees a finalized program's record behind every list queued before it.
uint64_t rq_destroy_program(program_host *program);
// What the destroy items of textures and programs run: the NVN texture and
// program code set these when they are linked (their records' destruction
// is theirs). Unset, the item does nothing.
inline void (*rq_texture_destroy)(texture_host *texture) = nullptr;
inline void (*rq_program_destroy)(program_host *program) = nullptr;
// Runs destroy(data) behind every item queued before it: for memory that
// queued lists may still read (a finalized command buffer's host chunks).
uint64_t rq_destroy_with(void (*destroy)(void *), void *data);
// `data` must be a heap copy (malloc); the upload frees it.
uint64_t rq_upload(texture_host *texture, int32_t kind, void *data, int32_t p1, int32_t p2, int32_t p3, int32_t p4);
// Enqueues a flush item, then drains.
void rq_flush(void);
// The common path: numbers the item, gives every sync the number, queues it.
uint64_t rq_enqueue(const rq_item *item, const uint64_t *syncs, size_t count);

// Waits until item n (at most the newest queued item) has run and returns the
// GPU submission number reached after it; during a reboot's unwinding it
// gives up and returns the last issued submission number.
uint64_t rq_wait_item(uint64_t n);
// Waits until every queued item has run (at once without a render thread or
// on the render thread).
void rq_drain(void);

// Fence queries. rq_fence_info remembers n for rq_fence_times; newer = items
// queued after n, undone = n has not run; true when n lies after the newest
// queued present. Items' times are kept only with CORVHOST_LOG_PACE or
// CORVHOST_RQ_TRACE (they cost a clock read per item); without them
// rq_fence_times gives 0 and 0.
bool rq_fence_info(uint64_t n, uint64_t *newer, bool *undone);
void rq_fence_times(uint64_t now, uint64_t *queued_to_done, uint64_t *done_to_now);
uint64_t rq_fence_seq(void);  // the newest queued item

uint64_t rq_frame(void);           // frame number of the last present run plus its new-frame flag
uint64_t rq_current_item(void);    // the item being run, on the render thread; else 0
bool rq_present_is_repeat(void);   // on the render thread, inside a present of a repeated image
uint64_t rq_render_cpu_ns(void);   // the render thread's CPU time after its last item
uint64_t rq_render_longest(const char **what);  // longest noted wait since the last call
// The base of the frame trace's times (CORVHOST_RQ_TRACE): the first traced
// item's enqueue time cut down to a whole second; 0 before one was traced.
uint64_t rq_trace_origin(void);
bool rq_game_waiting(void);        // some thread waits inside the queue
bool rq_stopping(void);

// Notes what the calling thread waits for (null: nothing); read by the hang
// check and the hang state.
void rq_watch(const char *what, uint64_t value);

// At quit: lets the render thread finish what is queued and park (at most 3 s).
void rq_stop(void);
// Installs the hang hooks with the kernel's hang watch, once.
void rq_hang_watch_start(void);
// The hooks themselves. The check answers whether something hangs and writes
// the first finding into text; rq_hang_check_at judges as if the monotonic
// clock read `now`.
bool rq_hang_check(uint64_t threshold_ns, char *text, size_t size);
bool rq_hang_check_at(uint64_t now, uint64_t threshold_ns, char *text, size_t size);
void rq_hang_state(const char *prefix);

// How a finalized command buffer's host chunks are freed. Lists recorded into
// them may still wait on the render queue, so the queue, once started, puts
// here a function that runs destroy(data) behind every item queued so far
// (rq_destroy_with); while it is null the command memory frees them at once.
// An inline variable, so that the command records do not link the queue.
inline std::atomic<uint64_t (*)(void (*destroy)(void *), void *data)> g_cmd_chunks_defer{nullptr};

// The presenting thread's present of one queued image (a repeat when
// rq_present_is_repeat), and a scope around every item (the back end's pool;
// push's result is not used). The present path sets them; without them a
// present shows nothing and items run without a scope.
extern void (*g_rq_present_hook)(texture_host *texture, uint64_t frame);
extern int (*g_rq_pool_push_hook)(void);
extern void (*g_rq_pool_pop_hook)(void);

// Called out.
void backend_execute(uint64_t list);
void backend_upload_now(texture_host *texture, int32_t kind, void *data, int32_t p1, int32_t p2, int32_t p3, int32_t p4);
void renderer_flush(void);
uint64_t renderer_issued_seq(void);
uint64_t renderer_submit_seq(void);
