// The recorder: every command-buffer call, descriptor update, submission and
// present of the Vulkan back end is written as a packet into one ring by the
// thread that decides it, and made by one recorder thread that runs the
// packets in ring order. The recording thread thus never blocks in the
// driver. With the recorder off every recording function makes its Vulkan
// call at once on the calling thread instead.
//
// A packet is a 16-byte header {run routine, size} and a payload: the
// command's fixed argument block, then copies of every array it points to,
// each starting on a 16-byte boundary. Packets become visible to the recorder
// only when the producer publishes: after every 4096 bytes, at each
// submission and present, at a drain and when the ring is full.
//
// There is exactly one producer at a time; the ring takes no lock on the
// recording path. `mu` only guards sleeping and waking.
#pragma once

#include <pthread.h>
#include <vulkan/vulkan.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

// Run routine of a packet: called on the recorder thread (or on the recording
// thread when the recorder is off) with the payload's address.
typedef void (*rec_run_fn)(void *payload);

// Turns a pipeline object of the shader back end into a pipeline; with `wait`
// set it blocks until a pipeline still building is ready. Null: none (failed,
// or still building without `wait`).
typedef VkPipeline (*rec_pipe_resolver)(const void *object, int wait);

enum {
  REC_HEADER = 16,
  REC_PUBLISH_STEP = 4096,
  // A sleeping recorder is woken by the publishing rule only once this much
  // has gathered since it was last woken (or last seen awake); a wait or a
  // publication made at once wakes it whatever is pending.
  REC_WAKE_STEP = 32768,
  // The largest fixed block: blocks are rounded up to 16 within 9 bits, so
  // 497 to 511 would round to 0.
  REC_FIXED_MAX = 496,
};

// The header of one packet in the ring.
struct rec_packet {
  uint64_t function;  // rec_run_fn; 0 marks a filler that runs nothing
  uint32_t size;      // bytes of the whole packet, header included, multiple of 16
  uint32_t pad;
};
static_assert(sizeof(rec_packet) == REC_HEADER, "the header is 16 bytes");

// The recorder's statistics, in the order the statistics line prints them.
struct rec_stats {
  uint64_t packets, bytes, enqueue_ns, busy_ns, wakeups, submit_ns, drains, drain_ns;
  uint64_t seq_waits, seq_wait_ns, present_waits, present_wait_ns, ring_full_waits, ring_full_ns;
  uint64_t set_allocs, set_calls, sets_fresh, pool_resets, pool_reset_ns, pipe_waits, pipe_wait_ns, dropped;
};
static_assert(sizeof(rec_stats) == 22 * 8, "22 counters");

// Counters of the producer's own, plain fields.
struct rec_producer_stats {
  uint64_t packets, bytes, enqueue_ns, drains, drain_ns, ring_full_waits, ring_full_ns;
};

// One ring with its recorder thread. The runtime has one (`g_rec`); tests
// make small ones of their own.
struct rec_ring {
  alignas(64) uint8_t *ring = nullptr;
  uint64_t ring_cap = 0;
  // The producer's own.
  uint64_t wpos = 0;
  uint64_t published = 0;
  // What `head` was when the recorder was last woken or seen awake: it runs
  // everything up to here without another wake-up call.
  uint64_t woken = 0;
  // The last value of `tail` the producer read. `tail` only grows, so room
  // seen through it is always there; reading `tail` itself on every packet
  // would pull its cache line away from the recorder each time.
  uint64_t tail_seen = 0;
  rec_producer_stats st{};
  uint8_t prof = 0;
  // Shared with the recorder thread, each on its own cache line.
  alignas(64) std::atomic<uint64_t> head{0};
  alignas(64) std::atomic<uint64_t> tail{0};
  // Who runs packets: 0 nobody, 1 the recorder thread, 2 the producer at a
  // drain. Packets run in ring order by one thread at a time; whoever takes
  // this starts at `tail`.
  alignas(64) std::atomic<int32_t> runner{0};
  alignas(64) std::atomic<int32_t> asleep{0};
  std::atomic<int32_t> waiters{0};  // threads waiting on cv_done for `tail`
  std::atomic<uint8_t> quitting{0};
  std::atomic<uint8_t> running{0};  // the thread has made its start-up settings
  pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cv_work;  // the recorder sleeps here
  pthread_cond_t cv_done;  // producers and waiters sleep here (monotonic clock)
  pthread_t thread{};
  std::atomic<uint64_t> r_busy_ns{0};
  std::atomic<uint64_t> r_wakeups{0};
};

// Starts a ring of `cap` bytes (a power of two, at least 4096) and its
// detached recorder thread with a 1 MB stack, and returns once the thread
// runs (its start-up log lines are written by then). False, with nothing kept, when
// the memory or the thread cannot be had; `*why` is then "memory" or "thread".
bool rec_ring_start(rec_ring *r, uint64_t cap, uint8_t prof, const char **why);

// Packet size for a fixed block of `fixed` bytes and `arrays` bytes of arrays.
inline uint64_t rec_packet_size(uint32_t fixed, uint64_t arrays) {
  return (arrays + ((fixed + 15u) & 0x1F0u) + 31u) & ~uint64_t(15);
}
// A size rounded up to the 16 bytes every array starts on.
inline uint64_t rec_pad16(uint64_t n) { return (n + 15) & ~uint64_t(15); }
// The payload offset of the first array.
inline uint64_t rec_arrays_at(uint32_t fixed) { return (fixed + 15u) & 0x1F0u; }

void rec_ring_publish(rec_ring *r);             // makes everything written visible and wakes the recorder
// The same for the publishing rule: a sleeping recorder is woken only once
// REC_WAKE_STEP bytes gathered since it was last woken. Each wake-up is a
// system call here and a trip through the scheduler there, and a frame of
// draws used to pay one every 4096 bytes whenever the recorder had caught up.
void rec_ring_publish_step(rec_ring *r);
void rec_ring_wait_room(rec_ring *r, uint64_t bytes);
// Makes the rest of the ring a filler, so that the next packet starts at the
// ring's start, when the packets not yet run all lie before the write
// position (it never waits; false when they do not, or when it already is
// at the start). Called at each submission, a frame's packets reuse the same
// stretch of ring, which stays in the caches of both threads, instead of
// walking all of it (each cache line a miss, each page a fault on the first
// pass).
bool rec_ring_rewind(rec_ring *r);
void *rec_ring_push_slow(rec_ring *r, rec_run_fn fn, uint64_t size);
// Waits until every packet written has run. When the recorder thread is not
// running packets at that moment (asleep, or woken but still waiting for a
// CPU) the caller runs the rest itself, in ring order: on a machine whose
// cores are all busy the woken recorder only gets one once the render thread
// blocks here, so waiting for it would add its whole backlog and two
// wake-ups to the frame.
void rec_ring_drain(rec_ring *r);
// True on a thread while it runs packets (the recorder, or a producer
// running its backlog at a drain).
bool rec_ring_running_packets(void);
bool rec_ring_drain_published(rec_ring *r, uint64_t limit_ns);  // false when the limit passed
void rec_ring_producer_stats_take(rec_ring *r, rec_stats *out);

// Reserves one packet and writes its header; returns the payload for the
// caller to fill. A packet larger than a quarter of the ring is fatal.
inline void *rec_ring_push(rec_ring *r, rec_run_fn fn, uint32_t fixed, uint64_t arrays) {
  const uint64_t size = rec_packet_size(fixed, arrays);
  const uint64_t off = r->wpos & (r->ring_cap - 1);
  if (off + size > r->ring_cap || size > r->ring_cap / 4 || r->ring_cap < size + r->wpos - r->tail_seen)
    return rec_ring_push_slow(r, fn, size);
  rec_packet *p = reinterpret_cast<rec_packet *>(r->ring + off);
  p->function = reinterpret_cast<uint64_t>(fn);
  p->size = uint32_t(size);
  r->wpos += size;
  r->st.packets++;
  r->st.bytes += size;
  return r->ring + off + REC_HEADER;
}

// The publishing rule after a packet is filled: publish once 4096 bytes have
// gathered since the last publication.
inline void rec_ring_step(rec_ring *r) {
  if (r->wpos - r->published >= REC_PUBLISH_STEP) rec_ring_publish_step(r);
}

// ---------------------------------------------------------------------------
// The runtime's recorder.

// Laid out by who touches what: `on`, read by every recording function, on a
// line no other thread writes; the ring's producer fields on the next; the
// recorder's counters after them.
struct rec_state {
  alignas(64) std::atomic<int32_t> on{-1};  // -1 undecided, 0 off, 1 on
  std::atomic<int32_t> wait_pipes{-1};
  rec_ring ring;
  alignas(64) std::atomic<uint64_t> submitted{0};
  std::atomic<uint64_t> presents_queued{0};
  std::atomic<uint64_t> presents_done{0};
  // Counters other threads add to.
  std::atomic<uint64_t> r_submit_ns{0}, a_seq_waits{0}, a_seq_wait_ns{0}, a_present_waits{0},
      a_present_wait_ns{0}, r_set_allocs{0}, r_set_calls{0}, r_sets_fresh{0}, r_pool_resets{0},
      r_pool_reset_ns{0}, r_pipe_waits{0}, r_pipe_wait_ns{0}, r_dropped{0};
};
extern rec_state g_rec;

// What rec_init decides from the switches and the device's vendor.
struct rec_decision {
  bool on;           // the recorder is to be started
  uint64_t cap;      // ring bytes
  const char *note;  // reason when off because of the vendor, else ""
};
// `recorder` is CORVHOST_VK_RECORDER, `mb` CORVHOST_VK_RECORDER_MB (null when unset).
rec_decision rec_decide(const char *recorder, const char *mb, uint32_t vendor);

// Once per process: decides whether the recorder runs, starts it, logs the
// decision. `prof` turns on the timing statistics.
void rec_init(uint8_t prof);
// The executor's start: registers the pipeline resolver and starts the
// recorder (rec_init).
void vk_exec_recorder_start(uint8_t prof);
inline bool rec_on(void) { return g_rec.on.load(std::memory_order_relaxed) > 0; }
// CORVHOST_VK_RECORDER_WAIT_PIPES: draws wait for pipelines still building.
bool rec_wait_pipes(void);
void rec_set_pipe_resolver(rec_pipe_resolver fn);
rec_pipe_resolver rec_pipe_resolver_get(void);

// The producer's building blocks of every recording function.
inline void *rec_push(rec_run_fn fn, uint32_t fixed, uint64_t arrays) {
  return rec_ring_push(&g_rec.ring, fn, fixed, arrays);
}
// The clock with its lowest bit set, so that 0 always means "not timed".
uint64_t rec_prof_now(void);
// The start of a recording function: the time, when timing is on, else 0.
inline uint64_t rec_enqueue_start(void) { return g_rec.ring.prof ? rec_prof_now() : 0; }
// Applies the publishing rule (or publishes at once with `now`) and adds the
// time since `t0` to the enqueue counter.
void rec_enqueue_end_slow(uint64_t t0, bool now);
inline void rec_enqueue_end(uint64_t t0) {
  if (t0 == 0) {
    rec_ring_step(&g_rec.ring);
    return;
  }
  rec_enqueue_end_slow(t0, false);
}
inline void rec_enqueue_end_publish(uint64_t t0) {
  if (t0 == 0) {
    if (g_rec.ring.wpos != g_rec.ring.woken) rec_ring_publish(&g_rec.ring);
    return;
  }
  rec_enqueue_end_slow(t0, true);
}
// Copies `bytes` from `src` to `dst` and returns the next 16-byte aligned spot.
// The arrays of most packets are one or two handles, offsets or words:
// copies of those sizes are made inline rather than through a call.
inline uint8_t *rec_copy_array(uint8_t *dst, const void *src, uint64_t bytes) {
  if (bytes == 4)
    std::memcpy(dst, src, 4);
  else if (bytes == 8)
    std::memcpy(dst, src, 8);
  else if (bytes == 16)
    std::memcpy(dst, src, 16);
  else if (bytes)
    std::memcpy(dst, src, bytes);
  return dst + rec_pad16(bytes);
}

// Notes what the calling thread waits for (null: the wait ended) in the
// render queue's wait register, which its hang check and hang state read;
// the render queue sets this when it is linked. Unset, nothing is noted.
inline void (*vk_wait_watch)(const char *what, uint64_t value) = nullptr;
inline void vk_watch(const char *what, uint64_t value) {
  if (vk_wait_watch) vk_wait_watch(what, value);
}

// The recorder thread's broadcast to every waiter (after submissions and
// presents).
void rec_wake_waiters(void);

uint64_t rec_submitted(void);
uint64_t rec_presents_queued(void);
void rec_note_submitted(uint64_t value);  // run routine of a submission: `submitted` = value
void rec_note_present_done(void);
void rec_wait_submitted(uint64_t value);
void rec_wait_presents(uint64_t count);
void rec_drain(void);
void rec_drain_published(void);
void rec_quit(void);
void rec_stats_take(rec_stats *out);

// A failed checked Vulkan call: device-fault report when the device is lost,
// then "%s failed: %d (%s:%d)\n" and the fatal path.
[[noreturn]] void rec_vk_fatal(const char *call, int result, const char *file, int line);
#define REC_VK_CHECK(file, text, call)                              \
  do {                                                              \
    VkResult rec_r_ = (call);                                       \
    if (rec_r_ != VK_SUCCESS) rec_vk_fatal(text, rec_r_, file, __LINE__); \
  } while (0)
