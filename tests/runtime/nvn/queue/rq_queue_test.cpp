// The render queue and the render thread against a stub back end that logs
// and counts every call and can hold executes and presents at a gate.
// Producers are host threads and real guest threads running the game-side
// loop of rq_game.c. Built three times: with the render thread, with
// CORVHOST_RENDER_THREAD=0 (RQ_INLINE: items run on their callers' threads),
// and with CORVHOST_RQ_STALL_AT=3 (RQ_STALL: the hang texts).
#include <gtest/gtest.h>

#include <climits>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/core/kernel/kernel_fixture.h"
#include "nvn/exec/exec_sync.h"
#include "nvn/queue/rq_queue.h"
#include "nvn/vulkan/record/vk_record.h"
#include "nvn/vulkan/submit/vk_frame_state.h"
#include "runtime/hle/services/heaps_capture.h"
#include "support/own_process.h"

extern "C" void rqg_producer(guest_context *ctx);

namespace {

// ---- the stub back end ----
struct stub_state {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> log;
  std::vector<uint64_t> items;  // rq_current_item() inside each call
  std::vector<uint64_t> frames_seen;  // rq_frame() inside each present
  std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> fences;  // sync, number, current item
  uint64_t exec_gate = UINT64_MAX, execs_passed = 0;
  uint64_t present_gate = UINT64_MAX, presents_passed = 0;
  int pushes = 0, pops = 0, frees = 0;
  uint64_t drain_list = 0, watch_list = 0;
  std::thread::id caller;
  bool other_thread = false;  // some item ran off the enqueuing thread
};
stub_state S;
std::atomic<uint64_t> g_issued{0};

void note(const std::string &what) {
  S.log.push_back(what);
  S.items.push_back(rq_current_item());
  if (std::this_thread::get_id() != S.caller) S.other_thread = true;
}

void open_gates() {
  std::lock_guard<std::mutex> l(S.m);
  S.exec_gate = S.present_gate = UINT64_MAX;
  S.cv.notify_all();
}

}  // namespace

void backend_execute(uint64_t list) {
  std::unique_lock<std::mutex> l(S.m);
  char t[64];
  snprintf(t, sizeof t, "exec %llx", static_cast<unsigned long long>(list));
  note(t);
  S.cv.wait(l, [] { return S.execs_passed < S.exec_gate; });
  S.execs_passed++;
  g_issued++;
  if (list == S.drain_list) {
    l.unlock();
    rq_drain();  // from inside an item: returns at once
    l.lock();
    S.log.push_back("drain returned");
  }
  if (list == S.watch_list) {
    // A GPU wait of the back end, noted as the back end notes it: through
    // the recorder's watch hook, which the render queue sets.
    vk_watch("gpu (test)", 7);
    struct timespec ms = {0, 2000000};
    nanosleep(&ms, nullptr);
    vk_watch(nullptr, 0);
  }
}

static void present_now(texture_host *t, uint64_t frame) {
  std::unique_lock<std::mutex> l(S.m);
  char s[96];
  snprintf(s, sizeof s, "present %llx frame %llu%s", static_cast<unsigned long long>(reinterpret_cast<uint64_t>(t)),
           static_cast<unsigned long long>(frame), rq_present_is_repeat() ? " repeat" : "");
  note(s);
  S.frames_seen.push_back(rq_frame());
  S.cv.wait(l, [] { return S.presents_passed < S.present_gate; });
  S.presents_passed++;
}

void nvn_texture_destroy(texture_host *t) {
  std::lock_guard<std::mutex> l(S.m);
  note("destroy " + std::to_string(reinterpret_cast<uint64_t>(t)));
}

void backend_upload_now(texture_host *t, int32_t kind, void *data, int32_t p1, int32_t p2, int32_t p3, int32_t p4) {
  std::lock_guard<std::mutex> l(S.m);
  char s[96];
  snprintf(s, sizeof s, "upload %llu kind %d %d %d %d %d", static_cast<unsigned long long>(reinterpret_cast<uint64_t>(t)),
           kind, p1, p2, p3, p4);
  note(s);
  free(data);
  S.frees++;
}

void renderer_flush(void) {
  std::lock_guard<std::mutex> l(S.m);
  note("flush");
}
uint64_t renderer_issued_seq(void) { return g_issued.load(); }
uint64_t renderer_submit_seq(void) { return g_issued.load(); }
void nvn_sync_set_seq(uint64_t sync, uint64_t n) {
  std::lock_guard<std::mutex> l(S.m);
  S.fences.emplace_back(sync, n, rq_current_item());
}
static int pool_push(void) {
  std::lock_guard<std::mutex> l(S.m);
  S.pushes++;
  return 0;
}
static void pool_pop(void) {
  std::lock_guard<std::mutex> l(S.m);
  S.pops++;
}
// The stubs of texture destruction and sync numbering take the queue's hooks,
// as the NVN texture and queue code set them. These tests queue no program
// destruction: the program records are not linked.
static struct stub_hooks {
  stub_hooks() {
    rq_texture_destroy = nvn_texture_destroy;
    g_sync_set_seq = nvn_sync_set_seq;
  }
} g_stub_hooks;
// The queue's present and item-scope hooks, set as the present path sets its
// own.
const bool g_queue_hooks_set =
    (g_rq_present_hook = present_now, g_rq_pool_push_hook = pool_push, g_rq_pool_pop_hook = pool_pop, true);

namespace {

const auto *const env = ::testing::AddGlobalTestEnvironment(new kt::Env);

// Command lists written as the record format describes them: 80-byte
// headers (op, size, a1..a7, f0..f3) and payloads.
class lists {
 public:
  lists() { mem_.reserve(1 << 16); }
  uint64_t here() const { return base() + 8 * mem_.size(); }
  uint64_t barrier() { return rec(51, 0, {}); }
  void fence(uint64_t sync) { rec(49, sync, {}); }
  void call(const std::vector<uint64_t> &handles) { rec(2, handles.size(), handles); }
  // A jump whose target is patched once it is known.
  size_t jump() {
    const size_t at = mem_.size();
    rec(1, 0, {});
    return at;
  }
  void land(size_t jump_at) { mem_[jump_at + 1] = here(); }
  void end() { rec(0, 0, {}); }

 private:
  uint64_t base() const { return reinterpret_cast<uint64_t>(mem_.data()); }
  uint64_t rec(uint32_t op, uint64_t a1, const std::vector<uint64_t> &payload) {
    const uint64_t at = here();
    if (mem_.size() + 10 + payload.size() > mem_.capacity()) abort();
    mem_.push_back(static_cast<uint64_t>(op) | static_cast<uint64_t>(80 + 8 * payload.size()) << 32);
    mem_.push_back(a1);
    for (int i = 0; i < 8; i++) mem_.push_back(0);
    mem_.insert(mem_.end(), payload.begin(), payload.end());
    return at;
  }
  std::vector<uint64_t> mem_;
};

[[maybe_unused]] std::string hex(uint64_t v) {
  char b[24];
  snprintf(b, sizeof b, "%llx", static_cast<unsigned long long>(v));
  return b;
}

// The queue numbers its items, frames and presents for the whole process
// (a reboot goes on counting): each case checks them in a process of its
// own, where the first item is number 1.
class RenderQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    kt::reboot();
    std::lock_guard<std::mutex> l(S.m);
    S.caller = std::this_thread::get_id();
  }
  void TearDown() override {
    open_gates();
    kt::reboot();
  }
};

// Guest functions of the tests: HLE entries the game-side loop calls.
void test_submit(guest_context *ctx) { ctx->x[0] = rq_submit(ctx->x[0]); }
void test_present(guest_context *ctx) { ctx->x[0] = rq_present(nullptr, ctx->x[0], true); }
void test_wait(guest_context *ctx) { ctx->x[0] = rq_wait_item(ctx->x[0]); }
HLE_IMPL("rqTestSubmit", test_submit);
HLE_IMPL("rqTestPresent", test_present);
HLE_IMPL("rqTestWait", test_wait);

enum : uint64_t { FN_PRODUCER = 0x7000F50000ull };

// A guest thread that calls the named function `count` times with x0 =
// first, first + step, ...; returns its block.
[[maybe_unused]] uint64_t guest_producer(const char *fn, uint64_t count, uint64_t first, uint64_t step) {
  static bool routed = false;
  if (!routed) hle_override(FN_PRODUCER, rqg_producer, nullptr);
  routed = true;
  const uint64_t b = kt::galloc(48);
  kt::w64(b) = hle_register(fn, hle_lookup_impl(fn));
  kt::w64(b + 8) = count;
  kt::w64(b + 16) = first;
  kt::w64(b + 24) = step;
  EXPECT_NE(kt::spawn(FN_PRODUCER, b), 0u);
  return b;
}
[[maybe_unused]] uint64_t returned(uint64_t block) { return __atomic_load_n(static_cast<uint64_t *>(guest_ptr(block + 32)), __ATOMIC_ACQUIRE); }
[[maybe_unused]] uint64_t last_x0(uint64_t block) { return __atomic_load_n(static_cast<uint64_t *>(guest_ptr(block + 40)), __ATOMIC_ACQUIRE); }

// What the hang state says now.
std::string hang_state() {
  stderr_capture cap;
  rq_hang_state("[t]");
  return cap.stop();
}

// Standard error sent to a file that can be read while it grows.
class live_capture {
 public:
  live_capture() {
    const char *dir = getenv("TMPDIR");
    std::string name = std::string(dir && *dir ? dir : "/tmp") + "/rq_log_XXXXXX";
    fd_ = mkstemp(name.data());
    unlink(name.c_str());
    saved_ = dup(2);
    dup2(fd_, 2);
  }
  ~live_capture() {
    dup2(saved_, 2);
    close(saved_);
    close(fd_);
  }
  std::string peek() const {
    std::string out;
    char buf[4096];
    ssize_t n;
    for (off_t at = 0; (n = pread(fd_, buf, sizeof buf, at)) > 0; at += n) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  int fd_ = -1, saved_ = -1;
};

[[maybe_unused]] std::vector<std::string> log_copy() {
  std::lock_guard<std::mutex> l(S.m);
  return S.log;
}

#if !defined(RQ_STALL)

// Every kind of item in the order handed over, numbered from 1; the fences
// of a list and of the lists it calls get the list's item number; a present
// with the new-frame flag 0 leaves the frame number as it was; waits answer
// the GPU submission number reached after the item.
TEST_F(RenderQueue, OrderNumbersFencesAndFramesOfEveryKind) {
  testsupport::in_own_process([] {
    stderr_capture cap;
    lists L;
    uint64_t sync[3];
    for (auto &s : sync) s = kt::galloc(16);
    // B (called by A): a fence, a jump, a null fence, the end.
    const uint64_t b = L.barrier();
    L.fence(sync[2]);
    const size_t j = L.jump();
    L.barrier();  // skipped by the jump
    L.land(j);
    L.fence(0);
    L.end();
    const uint64_t a = L.barrier();
    L.fence(sync[0]);
    L.call({b});
    L.fence(sync[1]);
    L.end();
    const uint64_t d = L.barrier();
    L.end();
    const uint64_t w = L.barrier();
    L.end();
    {
      std::lock_guard<std::mutex> l(S.m);
      S.drain_list = d;
      S.watch_list = w;
    }
    auto *t1 = reinterpret_cast<texture_host *>(0x71), *t2 = reinterpret_cast<texture_host *>(0x72);
    EXPECT_EQ(rq_wait_item(0), 0u) << "item 0 needs no wait";
    EXPECT_EQ(rq_submit(a), 1u);
    EXPECT_EQ(rq_present(t1, 10, false), 2u);
    void *pixels = malloc(16);
    EXPECT_EQ(rq_upload(t1, 1, pixels, 1, 2, 3, 4), 3u);
    EXPECT_EQ(rq_destroy_texture(t2), 4u);
    EXPECT_EQ(rq_present(t1, 11, true), 5u);
    EXPECT_EQ(rq_submit(d), 6u);
    rq_flush();  // item 7, then drained
    EXPECT_EQ(rq_submit(w), 8u);
    EXPECT_EQ(rq_wait_item(100), 3u) << "a number beyond the queue waits for the newest item";
    EXPECT_EQ(rq_wait_item(1), 1u);
    EXPECT_EQ(rq_wait_item(6), 2u);
    EXPECT_EQ(rq_frame(), 12u);
    rq_drain();

    const std::vector<std::string> want_log = {
#if defined(RQ_INLINE)
        "exec " + hex(a), "present 71 frame 10", "upload 113 kind 1 1 2 3 4",  // a repeat shows only on the render thread
#else
        "exec " + hex(a), "present 71 frame 10 repeat", "upload 113 kind 1 1 2 3 4",
#endif
        "destroy 114", "present 71 frame 11", "exec " + hex(d), "drain returned", "flush", "exec " + hex(w)};
    {
      std::lock_guard<std::mutex> l(S.m);
      EXPECT_EQ(S.log, want_log);
      EXPECT_EQ(S.frames_seen, (std::vector<uint64_t>{0, 10}));
      EXPECT_EQ(S.frees, 1);
      EXPECT_EQ(S.pushes, 8);
      EXPECT_EQ(S.pops, 8);
#if defined(RQ_INLINE)
      EXPECT_FALSE(S.other_thread) << "items run on the caller's thread";
      EXPECT_EQ(S.items, std::vector<uint64_t>(S.items.size(), 0));
      EXPECT_TRUE(S.fences.empty()) << "without a render thread the executor numbers the fences";
#else
      EXPECT_TRUE(S.other_thread);
      EXPECT_EQ(S.items, (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
      using f = std::tuple<uint64_t, uint64_t, uint64_t>;
      EXPECT_EQ(S.fences, (std::vector<f>{{sync[0], 1, 0}, {sync[2], 1, 0}, {sync[1], 1, 0}}));
#endif
    }

    uint64_t newer = 0;
    bool undone = true;
    EXPECT_FALSE(rq_fence_info(1, &newer, &undone));
    EXPECT_EQ(newer, 7u);
    EXPECT_FALSE(undone);
    EXPECT_TRUE(rq_fence_info(6, &newer, &undone)) << "after the newest present";
    EXPECT_EQ(newer, 2u);
    uint64_t queued_to_done = ~0ull, done_to_now = ~0ull;
    rq_fence_times(plat_now_ns(), &queued_to_done, &done_to_now);
    EXPECT_LT(queued_to_done, 600000000000ull);
    EXPECT_LT(done_to_now, 600000000000ull);

    const char *what = nullptr;
    const uint64_t longest = rq_render_longest(&what);
    const std::string state = hang_state();
#if defined(RQ_INLINE)
    EXPECT_FALSE(rq_on());
    EXPECT_EQ(longest, 0u) << "no render thread";
    EXPECT_EQ(rq_render_cpu_ns(), 0u);
    EXPECT_EQ(count_of(cap.stop(), "[rq] render thread off (first asked by guest thread 0)\n"), 1);
    EXPECT_EQ(count_of(state, "[t] render thread off; queued 8, done 8, running 0 (for 0 ms)"), 1) << state;
    rq_stop();
    EXPECT_TRUE(rq_stopping());
#else
    EXPECT_TRUE(rq_on());
    EXPECT_GT(rq_render_cpu_ns(), 0u) << "read when the queue ran empty";
    EXPECT_GE(longest, 2000000u);
    EXPECT_STREQ(what, "gpu (test)");
    EXPECT_EQ(rq_render_longest(&what), 0u) << "read and cleared";
    EXPECT_EQ(what, nullptr);
    EXPECT_EQ(count_of(cap.stop(), "[rq] render thread on (first asked by guest thread 0)\n"), 1);
    EXPECT_EQ(count_of(state, "[t] render thread on; queued 8, done 8, running 0 (for 0 ms), presents pending 0, "
                              "presents done 2, game frames 0, backend submissions 3\n"),
              1)
        << state;
    EXPECT_EQ(count_of(state, "[t] render thread: no noted wait\n"), 1) << state;
#endif
    EXPECT_EQ(count_of(state, "[t] render queue, last items: 1:exec 2:present 3:upload 4:destroy 5:present 6:exec "
                              "7:flush 8:exec\n"),
              1)
        << state;
    EXPECT_EQ(count_of(state, "[t] host thread #0: no noted wait\n"), 1) << state;
  });
}

// A list calling itself is scanned eight levels deep, and no further.
TEST_F(RenderQueue, NestedListsAreScannedEightDeep) {
  testsupport::in_own_process([] {
    lists L;
    std::vector<uint64_t> handles, syncs;
    uint64_t inner = 0;
    for (int depth = 10; depth >= 0; depth--) {
      syncs.insert(syncs.begin(), kt::galloc(16));
      const uint64_t h = L.barrier();
      L.fence(syncs.front());
      if (inner) L.call({inner});
      L.end();
      inner = h;
    }
    rq_wait_item(rq_submit(inner));
    std::lock_guard<std::mutex> l(S.m);
#if defined(RQ_INLINE)
    EXPECT_TRUE(S.fences.empty());
#else
    ASSERT_EQ(S.fences.size(), 9u) << "depths 0 to 8";
    for (size_t i = 0; i < 9; i++) EXPECT_EQ(std::get<0>(S.fences[i]), syncs[i]);
#endif
  });
}

#endif  // !RQ_STALL

#if !defined(RQ_INLINE) && !defined(RQ_STALL)

// A game thread that hands over a 1025th outstanding item waits until one
// item has finished.
TEST_F(RenderQueue, The1025thItemWaitsUntilOneFinishes) {
  testsupport::in_own_process([] {
    lists L;
    const uint64_t list = L.barrier();
    L.end();
    {
      std::lock_guard<std::mutex> l(S.m);
      S.exec_gate = 0;
    }
    const uint64_t p = guest_producer("rqTestSubmit", 1025, list, 0);
    ASSERT_TRUE(kt::wait_until([&] { return rq_fence_seq() == 1024 && rq_game_waiting(); }));
    EXPECT_EQ(returned(p), 1024u);
    const std::string state = hang_state();
    EXPECT_TRUE(std::regex_search(state, std::regex("\\[t\\] guest thread [0-9]+: waiting on queue full \\(1024\\) for")))
        << state;
    EXPECT_EQ(rq_fence_seq(), 1024u) << "the 1025th is not numbered yet";
    {
      std::lock_guard<std::mutex> l(S.m);
      S.exec_gate = 1;
      S.cv.notify_all();
    }
    ASSERT_TRUE(kt::wait_until([&] { return returned(p) == 1025; }));
    EXPECT_EQ(last_x0(p), 1025u);
    open_gates();
    rq_drain();
    std::lock_guard<std::mutex> l(S.m);
    ASSERT_EQ(S.items.size(), 1025u);
    for (uint64_t i = 0; i < 1025; i++) ASSERT_EQ(S.items[i], i + 1);
  });
}

// A second present waits until the first present has run; other items pass.
TEST_F(RenderQueue, ASecondPresentWaitsForTheFirstToRun) {
  testsupport::in_own_process([] {
    lists L;
    const uint64_t list = L.barrier();
    L.end();
    {
      std::lock_guard<std::mutex> l(S.m);
      S.present_gate = 0;
    }
    std::atomic<uint64_t> second{0};
    std::thread producer([&] {
      EXPECT_EQ(rq_present(nullptr, 1, true), 1u);
      second = rq_present(nullptr, 2, true);
    });
    ASSERT_TRUE(kt::wait_until([] {
      std::lock_guard<std::mutex> l(S.m);
      return !S.log.empty() && rq_game_waiting();
    }));
    EXPECT_EQ(rq_submit(list), 2u) << "an execute is not held back";
    EXPECT_EQ(second.load(), 0u);
    EXPECT_EQ(rq_fence_seq(), 2u);
    EXPECT_EQ(count_of(hang_state(), ": waiting on present (the previous one to finish) ("), 1);
    open_gates();
    producer.join();
    EXPECT_EQ(second.load(), 3u);
    rq_drain();
    EXPECT_EQ(log_copy(), (std::vector<std::string>{"present 0 frame 1", "exec " + hex(list), "present 0 frame 2"}));
  });
}

// The present and fence waits of game threads end when the threads unwind
// for a reboot; the present is still queued, the fence answers the last
// issued submission.
TEST_F(RenderQueue, PresentAndFenceWaitsEndWhenGameThreadsUnwind) {
  testsupport::in_own_process([] {
    lists L;
    const uint64_t list = L.barrier();
    L.end();
    {
      std::lock_guard<std::mutex> l(S.m);
      S.exec_gate = 0;
    }
    g_issued = 41;
    EXPECT_EQ(rq_submit(list), 1u);
    const uint64_t presenter = guest_producer("rqTestPresent", 3, 7, 1);
    ASSERT_TRUE(kt::wait_until([&] { return returned(presenter) == 1; }));
    const uint64_t waiter = guest_producer("rqTestWait", 1, 1, 0);
    ASSERT_TRUE(kt::wait_until([] {
      const std::string s = hang_state();
      return count_of(s, "waiting on present (the previous one to finish)") == 1 &&
             count_of(s, "waiting on fence (its list not translated yet) (1)") == 1;
    }));
    kernel_stop_threads(nullptr);
    EXPECT_EQ(returned(presenter), 2u) << "the second present returned, the third call unwound";
    EXPECT_EQ(last_x0(presenter), 3u);
    EXPECT_EQ(returned(waiter), 1u);
    EXPECT_EQ(last_x0(waiter), 41u);
    kt::reboot();
    open_gates();
    rq_drain();
    EXPECT_EQ(log_copy(), (std::vector<std::string>{"exec " + hex(list), "present 0 frame 7", "present 0 frame 8"}));
  });
}

// Whatever was handed over runs: a drain returns once all of it has, and a
// stop lets the render thread finish what is queued before it parks.
TEST_F(RenderQueue, DrainAndStopLoseNothing) {
  testsupport::in_own_process([] {
    lists L;
    const uint64_t list = L.barrier();
    L.end();
    stderr_capture cap;
    std::vector<std::thread> producers;
    for (int t = 0; t < 4; t++)
      producers.emplace_back([t, list] {
        for (int i = 0; i < 300; i++) {
          switch ((i + t) % 4) {
            case 0:
              rq_submit(list);
              break;
            case 1:
              rq_upload(nullptr, 0, malloc(64), i, t, 0, 0);
              break;
            case 2:
              rq_destroy_texture(nullptr);
              break;
            default:
              if (t == 0) rq_present(nullptr, static_cast<uint64_t>(i), true);
              else rq_submit(list);
          }
        }
      });
    for (auto &p : producers) p.join();
    rq_drain();
    {
      std::lock_guard<std::mutex> l(S.m);
      EXPECT_EQ(S.log.size(), 1200u);
      EXPECT_EQ(S.frees, 300);
      EXPECT_EQ(rq_fence_seq(), 1200u);
      S.exec_gate = S.execs_passed;  // hold the next execute
    }
    for (int i = 0; i < 200; i++) rq_submit(list);
    std::thread stopper([] { rq_stop(); });
    ASSERT_TRUE(kt::wait_until([] { return rq_stopping(); }));
    open_gates();
    stopper.join();
    EXPECT_EQ(log_copy().size(), 1400u) << "the items queued before the stop ran";
    EXPECT_EQ(count_of(cap.stop(), "[rq] quit:"), 0);
    EXPECT_EQ(count_of(hang_state(), "running 0 (for 0 ms)"), 1);
  });
}

#endif  // threaded

#if defined(RQ_INLINE)

// Without a render thread the queue's waits return at once.
TEST_F(RenderQueue, WithoutARenderThreadNothingWaits) {
  testsupport::in_own_process([] {
    EXPECT_FALSE(rq_on());
    lists L;
    const uint64_t list = L.barrier();
    L.end();
    EXPECT_EQ(rq_present(nullptr, 1, true), 1u);
    EXPECT_EQ(rq_present(nullptr, 2, true), 2u);
    EXPECT_EQ(rq_submit(list), 3u);
    EXPECT_FALSE(rq_game_waiting());
    rq_drain();
    rq_stop();
    EXPECT_EQ(rq_current_item(), 0u);
    EXPECT_EQ(log_copy().size(), 3u);
  });
}

// CORVHOST_LOG_PACE: one line per kind after every 1200 items.
// CORVHOST_RQ_TRACE=11: the items run while the frame is 11 to 13.
TEST_F(RenderQueue, ItemStatisticsAndFrameTrace) {
  testsupport::in_own_process([] {
    rq_on();
    stderr_capture cap;
    for (int i = 0; i < 599; i++) {
      rq_destroy_texture(nullptr);
      if (i == 100) rq_present(nullptr, 10, true);  // frame 11
    }
    for (int i = 0; i < 600; i++) rq_destroy_texture(nullptr);
    const std::string log = cap.stop();
    EXPECT_EQ(count_of(log, "[rq] render thread "), 2) << log;
    EXPECT_EQ(count_of(log, "[rq] render thread destroy items: 1199, avg "), 1) << log;
    EXPECT_EQ(count_of(log, "[rq] render thread present items: 1, avg "), 1) << log;
    EXPECT_TRUE(std::regex_search(log, std::regex("\\[rq-trace\\] frame 11 item 103 destroy: queued [0-9.]+ started "
                                                  "[0-9.]+ done [0-9.]+ \\(gpu submission 0\\)\n")))
        << log;
    EXPECT_EQ(count_of(log, "[rq-trace] frame 11 "), 1200 - 102);
  });
}

#endif  // RQ_INLINE

#if defined(RQ_STALL)

// The hang check: no first frame is reported only after twice the
// threshold, once per process; a noted wait longer than the threshold once
// per wait; "presenting stopped" once per stall. Times are given to the
// check, so nothing here depends on how fast the machine is.
TEST_F(RenderQueue, HangTextsOncePerStall) {
  testsupport::in_own_process([] {
    const uint64_t thr = 5000000000ull;
    char text[256];
    const uint64_t t0 = plat_now_ns();
    ASSERT_TRUE(rq_on());  // installs the hooks
    const uint64_t t1 = plat_now_ns();
    EXPECT_FALSE(rq_hang_check_at(t0 + 2 * thr, thr, text, sizeof text)) << "not before twice the threshold";
    ASSERT_TRUE(rq_hang_check_at(t1 + 2 * thr + 1, thr, text, sizeof text));
    EXPECT_STREQ(text, "no frame presented since the GPU device was set up");
    EXPECT_FALSE(rq_hang_check_at(t1 + 50 * thr, thr, text, sizeof text)) << "once per process";

    // Item 3 makes the render thread sleep.
    lists L;
    const uint64_t list = L.barrier();
    L.end();
    for (int i = 0; i < 3; i++) rq_submit(list);
    ASSERT_TRUE(kt::wait_until(
        [] { return count_of(hang_state(), "[t] render thread: waiting on CORVHOST_RQ_STALL_AT (test) (3) for") == 1; }));
    EXPECT_EQ(count_of(hang_state(), "[t] render thread on; queued 3, done 2, running 3 exec (for "), 1);
    const uint64_t now = plat_now_ns();
    EXPECT_FALSE(rq_hang_check_at(now, thr, text, sizeof text)) << "a wait shorter than the threshold";
    ASSERT_TRUE(rq_hang_check_at(now + thr + 1, thr, text, sizeof text));
    EXPECT_TRUE(std::regex_match(text, std::regex("render thread: one wait for [56] s \\(CORVHOST_RQ_STALL_AT \\(test\\)\\)")))
        << text;
    EXPECT_FALSE(rq_hang_check_at(now + 3 * thr, thr, text, sizeof text)) << "once per wait";

    // A fence wait on the stalled item is logged once after 2 s.
    live_capture cap;
    std::thread([] { rq_wait_item(3); }).detach();
    ASSERT_TRUE(kt::wait_until([] { return rq_game_waiting(); }));
    std::string log;
    ASSERT_TRUE(kt::wait_until([&] { return count_of(log = cap.peek(), "[rq] fence") > 0; }));
    EXPECT_TRUE(std::regex_search(log, std::regex("\\[rq\\] fence \\(its list not translated yet\\): waiting [0-9]+ ms "
                                                  "\\(queued 3, done 2, running 3, presents pending 0\\)\n")))
        << log;
  });
}

TEST_F(RenderQueue, PresentingStoppedOncePerStall) {
  testsupport::in_own_process([] {
    const uint64_t thr = 1000000000ull;
    char text[256];
    ASSERT_TRUE(rq_on());
    g_present_count = 5;  // as the present path counts its frames
    const uint64_t t = plat_now_ns();
    EXPECT_FALSE(rq_hang_check_at(t, thr, text, sizeof text)) << "frames changed: nothing stopped";
    EXPECT_FALSE(rq_hang_check_at(t + thr, thr, text, sizeof text));
    ASSERT_TRUE(rq_hang_check_at(t + thr + 1, thr, text, sizeof text));
    EXPECT_STREQ(text, "presenting stopped");
    EXPECT_FALSE(rq_hang_check_at(t + 5 * thr, thr, text, sizeof text)) << "once per stall";
    EXPECT_EQ(rq_present(nullptr, 1, true), 1u);  // a present run by the queue counts as a frame
    rq_drain();
    EXPECT_FALSE(rq_hang_check_at(t + 6 * thr, thr, text, sizeof text));
    ASSERT_TRUE(rq_hang_check_at(t + 7 * thr + 1, thr, text, sizeof text));
    EXPECT_STREQ(text, "presenting stopped");
  });
}

#endif  // RQ_STALL

}  // namespace
