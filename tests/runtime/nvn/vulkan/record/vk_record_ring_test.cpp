// The recorder's packet ring and thread, without a device: order and
// integrity of packets of many sizes through small rings (wrap-around,
// fillers, a full ring that makes the writer wait), the publishing rule, the
// waits, the lines that slow drains and waits log, and the start-up
// decision. Run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <limits.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nvn/vulkan/device/vk_context.h"
#include "nvn/vulkan/record/vk_record.h"
#include "support/child_run.h"
#include "support/test_tmp.h"

// The recorder notes its waits here; the tests watch for them instead of
// sleeping, so they know when a thread has really started to wait.
namespace {
std::mutex g_watch_mu;
std::condition_variable g_watch_cv;
std::vector<std::string> g_watch_seen;
}  // namespace

void rq_watch(const char *what, uint64_t) {
  if (!what) return;
  std::lock_guard<std::mutex> hold(g_watch_mu);
  g_watch_seen.push_back(what);
  g_watch_cv.notify_all();
}
// It takes the recorder's watch hook, as the render queue does.
static struct watch_hook {
  watch_hook() { vk_wait_watch = rq_watch; }
} g_watch_hook;

namespace {

// Waits (up to a generous bound) until some thread has noted `what`.
bool wait_watch(const char *what) {
  std::unique_lock<std::mutex> hold(g_watch_mu);
  return g_watch_cv.wait_for(hold, std::chrono::seconds(30), [&] {
    for (auto &s : g_watch_seen)
      if (s == what) return true;
    return false;
  });
}

void forget_watches() {
  std::lock_guard<std::mutex> hold(g_watch_mu);
  g_watch_seen.clear();
}

// A gate that a packet waits at, so the recorder stalls where a test wants.
struct gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  bool reached = false;
  void pass() {
    std::unique_lock<std::mutex> hold(mu);
    reached = true;
    cv.notify_all();
    cv.wait(hold, [&] { return open; });
  }
  bool wait_reached() {
    std::unique_lock<std::mutex> hold(mu);
    return cv.wait_for(hold, std::chrono::seconds(30), [&] { return reached; });
  }
  void release() {
    std::lock_guard<std::mutex> hold(mu);
    open = true;
    cv.notify_all();
  }
};

// What the recorder saw, written only on the recorder thread and read after
// a drain.
struct seen_log {
  std::vector<uint64_t> seqs;
  uint64_t corrupt = 0;
};

// A test packet: its sequence number, then `arrays` bytes of a pattern
// derived from it, which the run routine checks.
struct test_block {
  seen_log *log;
  uint64_t seq;
  uint32_t arrays;
  uint32_t fixed;
};

uint8_t pattern(uint64_t seq, uint64_t i) { return uint8_t(seq * 131 + i * 7 + 3); }

void test_run(void *p) {
  const test_block *b = static_cast<const test_block *>(p);
  const uint8_t *a = static_cast<const uint8_t *>(p) + rec_arrays_at(b->fixed);
  for (uint32_t i = 0; i < b->arrays; i++)
    if (a[i] != pattern(b->seq, i)) {
      b->log->corrupt++;
      break;
    }
  b->log->seqs.push_back(b->seq);
}

// Pushes one test packet of the given fixed-block and array sizes
// (fixed >= sizeof(test_block)); returns the payload address.
uint8_t *push_test(rec_ring *r, seen_log *log, uint64_t seq, uint32_t fixed, uint32_t arrays) {
  uint8_t *p = static_cast<uint8_t *>(rec_ring_push(r, test_run, fixed, arrays));
  *reinterpret_cast<test_block *>(p) = test_block{log, seq, arrays, fixed};
  uint8_t *a = p + rec_arrays_at(fixed);
  for (uint32_t i = 0; i < arrays; i++) a[i] = pattern(seq, i);
  rec_ring_step(r);
  return p;
}

// The smallest packet with a payload: 32 bytes, a 16-byte block.
struct tiny_block {
  seen_log *log;
  uint64_t seq;
};
void tiny_run(void *p) {
  const tiny_block *b = static_cast<const tiny_block *>(p);
  b->log->seqs.push_back(b->seq);
}
void push_tiny(rec_ring *r, seen_log *log, uint64_t seq) {
  *static_cast<tiny_block *>(rec_ring_push(r, tiny_run, sizeof(tiny_block), 0)) = tiny_block{log, seq};
  rec_ring_step(r);
}

// Packets of exactly `size` bytes (a multiple of 16, at least 48).
uint8_t *push_sized(rec_ring *r, seen_log *log, uint64_t seq, uint32_t size) {
  return push_test(r, log, seq, sizeof(test_block), size - 16 - 32);
}

rec_ring *new_ring(uint64_t cap) {
  // Rings live, like the runtime's, until the process ends.
  rec_ring *r = new rec_ring;
  const char *why = "";
  EXPECT_TRUE(rec_ring_start(r, cap, 0, &why)) << why;
  return r;
}

void expect_in_order(const seen_log &log, uint64_t n) {
  ASSERT_EQ(log.seqs.size(), n);
  EXPECT_EQ(log.corrupt, 0u);
  for (uint64_t i = 0; i < n; i++)
    if (log.seqs[i] != i) {
      ADD_FAILURE() << "packet " << i << " ran as number " << log.seqs[i];
      return;
    }
}

// Packets of every size class a command can have, through a 4 KB ring.
struct size_case {
  const char *name;
  std::vector<std::pair<uint32_t, uint32_t>> sizes;  // fixed block, array bytes; cycled
  bool slow_recorder;                                // the recorder pauses, so the ring fills
};

void PrintTo(const size_case &c, std::ostream *os) { *os << c.name; }

class RingOrder : public ::testing::TestWithParam<size_case> {};

TEST_P(RingOrder, EveryPacketRunsOnceInOrderWithItsBytes) {
  const size_case &c = GetParam();
  rec_ring *r = new_ring(4096);
  seen_log log;
  const uint64_t n = 3000;
  std::vector<gate> gates(c.slow_recorder ? 8 : 0);
  struct gated {
    gate *g;
  };
  std::thread producer([&] {
    for (uint64_t i = 0; i < n; i++) {
      const auto &s = c.sizes[i % c.sizes.size()];
      push_test(r, &log, i, s.first, s.second);
      if (c.slow_recorder && i % (n / gates.size()) == 0) {
        gated *g = static_cast<gated *>(rec_ring_push(
            r, [](void *p) { static_cast<gated *>(p)->g->pass(); }, sizeof(gated), 0));
        g->g = &gates[i / (n / gates.size())];
        rec_ring_step(r);
      }
    }
    rec_ring_drain(r);
  });
  // A stalled recorder fills the ring: the producer must wait for room, then
  // carry on where it stopped.
  for (auto &g : gates) {
    ASSERT_TRUE(g.wait_reached());
    ASSERT_TRUE(wait_watch("the recorder (ring full)"));
    forget_watches();
    g.release();
  }
  producer.join();
  expect_in_order(log, n);
  rec_stats st{};
  rec_ring_producer_stats_take(r, &st);
  EXPECT_EQ(st.packets, n + gates.size());
  if (c.slow_recorder) EXPECT_GE(st.ring_full_waits, gates.size());
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, RingOrder,
    ::testing::Values(size_case{"header_and_block", {{24, 0}}, false},
                      size_case{"quarter_of_the_ring", {{24, 1024 - 48}}, false},
                      size_case{"odd_arrays", {{24, 1}, {40, 17}, {24, 333}, {100, 7}, {24, 975}}, false},
                      size_case{"mixed_slow_recorder", {{24, 0}, {24, 976}, {200, 300}, {24, 31}, {496, 100}}, true},
                      size_case{"large_slow_recorder", {{24, 976}, {24, 900}}, true}),
    [](const ::testing::TestParamInfo<size_case> &i) { return std::string(i.param.name); });

// Where packets land at the ring's end: a packet that ends exactly there
// needs no filler; one 16 bytes longer leaves a filler and starts at 0.
TEST(RingEnd, ExactFitNeedsNoFillerLongerOneWrapsToTheStart) {
  rec_ring *r = new_ring(4096);
  seen_log log;
  uint64_t seq = 0;
  for (int i = 0; i < 3; i++) push_sized(r, &log, seq++, 1024);
  uint8_t *p = push_sized(r, &log, seq++, 1024);
  EXPECT_EQ(p, r->ring + 3072 + 16) << "a packet that ends at the ring's end stays there";
  EXPECT_EQ(r->wpos, 4096u);
  p = push_sized(r, &log, seq++, 1024);
  EXPECT_EQ(p, r->ring + 16);

  // Now 16 bytes too long for the rest: from 1024, 48 + 1008 + 1008 leave
  // 1008 bytes at 3088, and the next packet is 1024.
  push_sized(r, &log, seq++, 48);
  push_sized(r, &log, seq++, 1008);
  push_sized(r, &log, seq++, 1008);
  ASSERT_EQ(r->wpos & 4095, 3088u);
  const uint64_t before = r->wpos;
  p = push_sized(r, &log, seq++, 1024);
  EXPECT_EQ(p, r->ring + 16) << "a packet that would pass the end starts at 0";
  EXPECT_EQ(r->wpos - before, 1008u + 1024u) << "the rest of the ring became a filler";
  const rec_packet *f = reinterpret_cast<const rec_packet *>(r->ring + 3088);
  EXPECT_EQ(f->function, 0u);
  EXPECT_EQ(f->size, 1008u);
  rec_ring_drain(r);
  expect_in_order(log, seq);
}

// A rewind makes the rest of the ring a filler, so the next packet starts
// at 0 and everything still runs once in order; it never lays the filler
// over packets not yet run (a stalled recorder with more pending than lies
// before the write position), and at the ring's start there is nothing to do.
TEST(RingEnd, RewindStartsTheNextPacketAtZeroOnlyWhenNothingPendingIsOverwritten) {
  rec_ring *r = new_ring(4096);
  seen_log log;
  uint64_t seq = 0;
  EXPECT_FALSE(rec_ring_rewind(r)) << "at the start already";
  push_sized(r, &log, seq++, 1024);
  rec_ring_drain(r);
  const uint64_t before = r->wpos;
  ASSERT_TRUE(rec_ring_rewind(r));
  EXPECT_EQ(r->wpos - before, 3072u) << "the rest of the ring became a filler";
  const rec_packet *f = reinterpret_cast<const rec_packet *>(r->ring + 1024);
  EXPECT_EQ(f->function, 0u);
  EXPECT_EQ(f->size, 3072u);
  EXPECT_EQ(push_sized(r, &log, seq++, 1024), r->ring + 16);

  // The recorder stalls at a gate at 3072, with the packets after it up to
  // the end and 1024 bytes from 0 pending: a filler from 1024 would cover
  // the ones from 3072.
  push_sized(r, &log, seq++, 1024);
  push_sized(r, &log, seq++, 1024);
  rec_ring_drain(r);
  gate g;
  *static_cast<gate **>(rec_ring_push(r, [](void *p) { (*static_cast<gate **>(p))->pass(); }, 8, 0)) = &g;
  push_sized(r, &log, seq++, 1024 - 32);
  ASSERT_EQ(r->wpos & 4095, 0u);
  push_sized(r, &log, seq++, 1024);
  rec_ring_publish(r);
  ASSERT_TRUE(g.wait_reached());
  EXPECT_FALSE(rec_ring_rewind(r)) << "the filler would cover packets not yet run";
  EXPECT_EQ(r->wpos & 4095, 1024u);
  g.release();
  rec_ring_drain(r);
  EXPECT_TRUE(rec_ring_rewind(r)) << "once they ran";
  push_sized(r, &log, seq++, 48);
  rec_ring_drain(r);
  expect_in_order(log, seq);
}

TEST(RingEnd, HeaderOnlyPacketsStepCleanly) {
  rec_ring *r = new_ring(4096);
  seen_log log;
  static std::atomic<int> runs{0};
  runs = 0;
  uint64_t seq = 0;
  for (int i = 0; i < 1000; i++) {
    rec_ring_push(r, [](void *) { runs.fetch_add(1); }, 0, 0);
    if (i % 7 == 0) push_test(r, &log, seq++, 24, 5);
    rec_ring_step(r);
  }
  rec_ring_drain(r);
  EXPECT_EQ(runs.load(), 1000);
  expect_in_order(log, seq);
}

TEST(RingEnd, PacketOverAQuarterIsFatalEvenInAnEmptyRing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        rec_ring *r = new_ring(4096);
        rec_ring_push(r, test_run, 24, 1024 - 48 + 1);
      },
      ::testing::ExitedWithCode(3), "FATAL: \\[vk\\] recorder: a packet of 1040 bytes does not fit the ring");
}

// Packets stay invisible to the recorder until a publication.
TEST(RingPublish, TenSmallPacketsWaitForAPublication) {
  rec_ring *r = new_ring(16384);
  seen_log log;
  for (uint64_t i = 0; i < 10; i++) push_tiny(r, &log, i);
  EXPECT_EQ(r->wpos, 320u);
  EXPECT_EQ(r->head.load(), 0u) << "under 4096 bytes: nothing published";
  rec_ring_publish(r);
  EXPECT_EQ(r->head.load(), 320u);
  rec_ring_drain(r);
  expect_in_order(log, 10);

  // The 4096-byte step: published by the packet that reaches it.
  const uint64_t base = r->wpos;
  uint64_t seq = 10;
  while (r->wpos + 32 - base < 4096) {
    push_tiny(r, &log, seq++);
    ASSERT_EQ(r->head.load(), base);
  }
  push_tiny(r, &log, seq++);
  EXPECT_EQ(r->head.load(), r->wpos);
  EXPECT_EQ(r->wpos - base, 4096u);
  rec_ring_drain(r);
  expect_in_order(log, seq);
}

TEST(RingWaits, DrainPublishedOnTheRecorderThreadReturnsAtOnce) {
  rec_ring *r = new_ring(4096);
  struct self {
    rec_ring *r;
    bool *ok;
  };
  bool ok = false;
  self *s = static_cast<self *>(rec_ring_push(
      r, [](void *p) {
        self *me = static_cast<self *>(p);
        // Waiting for itself would never end; a 60 s limit would fail the test
        // by its length long before.
        *me->ok = rec_ring_drain_published(me->r, 60000000000ull);
      },
      sizeof(self), 0));
  *s = self{r, &ok};
  rec_ring_drain(r);
  EXPECT_TRUE(ok);
}

TEST(RingWaits, DrainPublishedGivesUpAtItsLimitWhenTheRecorderIsStuck) {
  rec_ring *r = new_ring(4096);
  gate g;
  *static_cast<gate **>(rec_ring_push(r, [](void *p) { (*static_cast<gate **>(p))->pass(); }, 8, 0)) = &g;
  rec_ring_publish(r);
  ASSERT_TRUE(g.wait_reached());
  EXPECT_FALSE(rec_ring_drain_published(r, 20000000ull));
  g.release();
  EXPECT_TRUE(rec_ring_drain_published(r, 60000000000ull));
}

// The publishing rule wakes a sleeping recorder only once REC_WAKE_STEP
// bytes have gathered: packets it published short of that stay behind until
// something waits for them, and every wait wakes it, the producer's own
// drain and a drain of what is published from another thread alike.
TEST(RingWaits, PacketsPublishedWithoutAWakeUpRunForEveryWait) {
  for (int kind = 0; kind < 2; kind++) {
    SCOPED_TRACE(kind ? "drain of the published, another thread" : "producer's drain");
    rec_ring *r = new_ring(65536);
    seen_log log;
    push_tiny(r, &log, 0);
    rec_ring_drain(r);
    // The recorder goes to sleep once it has nothing left.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!r->asleep.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    ASSERT_TRUE(r->asleep.load());
    uint64_t seq = 1;
    const uint64_t base = r->wpos;
    while (r->head.load() == base) push_tiny(r, &log, seq++);
    ASSERT_EQ(r->head.load(), r->wpos) << "published by the rule";
    ASSERT_LT(r->wpos - base, uint64_t(REC_WAKE_STEP));
    if (kind == 0) {
      rec_ring_drain(r);
    } else {
      bool ok = false;
      std::thread t([&] { ok = rec_ring_drain_published(r, 20000000000ull); });
      t.join();
      EXPECT_TRUE(ok);
    }
    expect_in_order(log, seq);
  }
}

// ---------------------------------------------------------------------------
// The runtime's recorder.

struct decide_case {
  const char *recorder, *mb;
  uint32_t vendor;
  bool on;
  uint64_t cap_mb;
  const char *note;
};

// A drain takes the packets over when the recorder thread is not running
// any: the backlog runs on the draining thread, and the recorder, woken
// later, goes on after them without running one twice. Rounds alternate a
// recorder left asleep (the rule publishes without waking it below its
// step), one woken at once, and one given time to run part of the round, so
// the take-over meets the recorder in every state.
struct where_block {
  seen_log *log;
  uint64_t seq;
  std::thread::id *ran_on;
};
void where_run(void *p) {
  const where_block *b = static_cast<const where_block *>(p);
  b->log->seqs.push_back(b->seq);
  b->ran_on[b->seq] = std::this_thread::get_id();
  EXPECT_TRUE(rec_ring_running_packets());
}

TEST(RingDrain, TakesTheBacklogOverWhenTheRecorderIsNotRunningAndKeepsTheOrder) {
  rec_ring *r = new_ring(1u << 16);
  seen_log log;
  const uint64_t rounds = 300, per_round = 40;
  std::vector<std::thread::id> ran_on(rounds * per_round);
  const std::thread::id me = std::this_thread::get_id();
  uint64_t seq = 0;
  for (uint64_t k = 0; k < rounds; k++) {
    for (uint64_t i = 0; i < per_round; i++, seq++) {
      *static_cast<where_block *>(rec_ring_push(r, where_run, sizeof(where_block), 0)) =
          where_block{&log, seq, ran_on.data()};
      rec_ring_step(r);
      if (k % 3 == 1 && i == per_round / 2) rec_ring_publish(r);
      if (k % 3 == 2 && i == per_round / 2) {
        rec_ring_publish(r);
        std::this_thread::yield();
      }
    }
    rec_ring_drain(r);
    ASSERT_EQ(r->tail.load(), r->wpos) << "round " << k;
    ASSERT_EQ(log.seqs.size(), seq) << "round " << k;
  }
  EXPECT_FALSE(rec_ring_running_packets());
  expect_in_order(log, seq);
  // The first round's recorder sleeps below its wake-up step: the drain ran
  // those packets here.
  EXPECT_EQ(ran_on[0], me);
  // After the take-overs the recorder still runs what is published to it.
  *static_cast<where_block *>(rec_ring_push(r, where_run, sizeof(where_block), 0)) = where_block{&log, 0, ran_on.data()};
  rec_ring_publish(r);
  ASSERT_TRUE(rec_ring_drain_published(r, 10000000000ull));
  EXPECT_NE(ran_on[0], me);
  EXPECT_EQ(log.seqs.size(), seq + 1);
}

TEST(RecorderDecision, SwitchesAndVendor) {
  const decide_case cases[] = {
      {nullptr, nullptr, 0x10005, true, 16, ""},
      {nullptr, "24", 0x10DE, true, 16, ""},
      {nullptr, "1", 0x10DE, true, 1, ""},
      {nullptr, "3", 0x10DE, true, 2, ""},
      {nullptr, "0", 0x10DE, true, 16, ""},
      {nullptr, "-8", 0x10DE, true, 16, ""},
      {nullptr, "", 0x10DE, true, 16, ""},
      {nullptr, "64", 0x10DE, true, 64, ""},
      {nullptr, nullptr, 0x13B5, false, 16, " (Mali driver)"},
      {"", nullptr, 0x13B5, false, 16, " (Mali driver)"},
      {"1", nullptr, 0x13B5, true, 16, ""},
      {"yes", nullptr, 0x13B5, false, 16, ""},  // atoi("yes") is 0
      {"0", nullptr, 0x10DE, false, 16, ""},
      {"0", nullptr, 0x13B5, false, 16, ""},
      {"2", nullptr, 0x1002, true, 16, ""},
  };
  for (const auto &c : cases) {
    const rec_decision d = rec_decide(c.recorder, c.mb, c.vendor);
    SCOPED_TRACE(std::string("recorder=") + (c.recorder ? c.recorder : "(unset)") + " mb=" + (c.mb ? c.mb : "(unset)") +
                 " vendor=" + std::to_string(c.vendor));
    EXPECT_EQ(d.on, c.on);
    EXPECT_EQ(d.cap, c.cap_mb * 1048576);
    EXPECT_STREQ(d.note, c.note);
  }
}

// Each of these needs a process whose recorder is still undecided.
TEST(RecorderStart, LogsItsDecision) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct start_case {
    const char *recorder;
    uint32_t vendor;
    const char *line;
    int code;
  };
  const start_case cases[] = {
      {nullptr, 0x13B5, "\\[vk\\] recorder thread off \\(Mali driver\\)\n", 0},
      {"1", 0x13B5, "\\[vk\\] recorder thread on\n", 1},
      {"0", 0x10005, "\\[vk\\] recorder thread off\n", 0},
  };
  for (const auto &c : cases) {
    EXPECT_EXIT(
        {
          if (c.recorder)
            setenv("CORVHOST_VK_RECORDER", c.recorder, 1);
          else
            unsetenv("CORVHOST_VK_RECORDER");
          setenv("CORVHOST_VK_RECORDER_MB", "1", 1);
          g_vk.props.vendorID = c.vendor;
          rec_init(0);
          rec_init(0);  // a second call changes nothing and logs nothing
          _exit(rec_on() ? 1 : 0);
        },
        ::testing::ExitedWithCode(c.code), c.line);
  }
}

// The recorder of the process, on with a 1 MB ring.
void start_global() {
  setenv("CORVHOST_VK_RECORDER", "1", 1);
  setenv("CORVHOST_VK_RECORDER_MB", "1", 1);
  rec_init(0);
  ASSERT_TRUE(rec_on());
  ASSERT_EQ(g_rec.ring.ring_cap, 1048576u);
}

struct gate_block {
  gate *g;
};
void gate_run(void *p) { static_cast<gate_block *>(p)->g->pass(); }
void push_gate(gate *g) {
  static_cast<gate_block *>(rec_push(gate_run, sizeof(gate_block), 0))->g = g;
}

// Waiters block until the recorder has made the submission or present they
// wait for, and count one wait each.
TEST(RecorderWaits, SubmissionAndPresentWaitsEndWhenTheRecorderGetsThere) {
  start_global();
  rec_stats st{};
  rec_stats_take(&st);
  gate g;
  const uint64_t target = rec_submitted() + 5;
  const uint64_t presents = g_rec.presents_done.load() + 1;
  push_gate(&g);
  *static_cast<uint64_t *>(
      rec_push([](void *p) { rec_note_submitted(*static_cast<uint64_t *>(p)); }, 8, 0)) = target;
  rec_push([](void *) { rec_note_present_done(); }, 0, 0);
  rec_enqueue_end_publish(0);
  ASSERT_TRUE(g.wait_reached());
  forget_watches();
  std::thread submission([&] { rec_wait_submitted(target); });
  std::thread present([&] { rec_wait_presents(presents); });
  ASSERT_TRUE(wait_watch("the recorder (submission)"));
  ASSERT_TRUE(wait_watch("the recorder (present)"));
  EXPECT_LT(rec_submitted(), target);
  g.release();
  submission.join();
  present.join();
  EXPECT_EQ(rec_submitted(), target);
  rec_stats_take(&st);
  EXPECT_EQ(st.seq_waits, 1u);
  EXPECT_EQ(st.present_waits, 1u);
  // Already reached: no wait at all.
  rec_wait_submitted(target);
  rec_stats_take(&st);
  EXPECT_EQ(st.seq_waits, 0u);
}

TEST(RecorderWaits, DrainRunsEverythingRecorded) {
  start_global();
  rec_stats st{};
  rec_stats_take(&st);
  static std::atomic<int> runs{0};
  runs = 0;
  for (int i = 0; i < 10; i++) {
    rec_push([](void *) { runs.fetch_add(1); }, 0, 0);
    rec_enqueue_end(0);
  }
  rec_drain();
  EXPECT_EQ(runs.load(), 10);
  rec_stats_take(&st);
  EXPECT_EQ(st.packets, 10u);
  EXPECT_EQ(st.bytes, 160u);
}

TEST(RecorderWaits, QuitStopsRunningPacketsButConsumesThem) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        start_global();
        static std::atomic<int> runs{0};
        rec_push([](void *) { runs.fetch_add(1); }, 0, 0);
        rec_drain();
        rec_quit();
        for (int i = 0; i < 100; i++) rec_push([](void *) { runs.fetch_add(100); }, 0, 0);
        rec_drain();
        _exit(runs.load() == 1 && g_rec.ring.tail.load() == g_rec.ring.wpos ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(RecorderWaits, OffReturnsAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("CORVHOST_VK_RECORDER", "0", 1);
        rec_init(0);
        rec_wait_submitted(1000);
        rec_wait_presents(1000);
        rec_drain();
        rec_drain_published();
        rec_quit();
        _exit(rec_on() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace

// ---------------------------------------------------------------------------
// Slow drains and waits: each one over 250 ms logs a line with its figures,
// at most 20 lines of either kind per process. The line counts are the
// process's own, so the scenario runs in a child of its own (this test again,
// with VKREC_SLOW_CHILD set) and the parent reads the child's log.

namespace {

// Holds every recorder of a test at one packet each until it is opened.
struct hold_all {
  std::mutex mu;
  std::condition_variable cv;
  int reached = 0;
  bool open = false;
  void pass() {
    std::unique_lock<std::mutex> hold(mu);
    reached++;
    cv.notify_all();
    cv.wait(hold, [&] { return open; });
  }
  bool wait_reached(int n) {
    std::unique_lock<std::mutex> hold(mu);
    return cv.wait_for(hold, std::chrono::seconds(60), [&] { return reached >= n; });
  }
  void release() {
    std::lock_guard<std::mutex> hold(mu);
    open = true;
    cv.notify_all();
  }
};
void hold_run(void *p) { (*static_cast<hold_all **>(p))->pass(); }

// Waits until `what` was noted `n` times.
bool wait_watch_count(const char *what, size_t n) {
  std::unique_lock<std::mutex> hold(g_watch_mu);
  return g_watch_cv.wait_for(hold, std::chrono::seconds(60), [&] {
    size_t k = 0;
    for (auto &s : g_watch_seen) k += s == what;
    return k >= n;
  });
}

// Keeps the recorders held for `ms` after every waiter has started its
// clock: a duration the lines must report at least, not an event to wait
// for.
void hold_for(int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) std::this_thread::sleep_until(until);
}

constexpr int kSlowThreads = 24;  // more of each kind than the 20 lines allowed
constexpr int kHoldMs = 300;      // over the 250 ms that make a wait slow
constexpr uint32_t kBehind = 10;  // 4 KB packets queued behind each held one

// Drains of rings held at their first packet, all slow at once, then waits
// for submissions and presents of the runtime's recorder held the same way.
void slow_scenario() {
  hold_all drains;
  std::vector<rec_ring *> rings;
  std::vector<seen_log> logs(kSlowThreads);
  for (int i = 0; i < kSlowThreads; i++) {
    rec_ring *r = new_ring(65536);
    *static_cast<hold_all **>(rec_ring_push(r, hold_run, sizeof(hold_all *), 0)) = &drains;
    for (uint32_t k = 0; k < kBehind; k++) push_sized(r, &logs[size_t(i)], k, 4096);
    rec_ring_publish(r);
    rings.push_back(r);
  }
  ASSERT_TRUE(drains.wait_reached(kSlowThreads));
  std::vector<std::thread> drainers;
  for (rec_ring *r : rings) drainers.emplace_back([r] { rec_ring_drain(r); });
  ASSERT_TRUE(wait_watch_count("the recorder (drain)", kSlowThreads));
  hold_for(kHoldMs);
  drains.release();
  for (auto &t : drainers) t.join();
  for (auto &l : logs) expect_in_order(l, kBehind);

  start_global();
  hold_all waits;
  const uint64_t target = rec_submitted() + 1;
  const uint64_t presents = g_rec.presents_done.load() + 1;
  *static_cast<hold_all **>(rec_push(hold_run, sizeof(hold_all *), 0)) = &waits;
  *static_cast<uint64_t *>(
      rec_push([](void *p) { rec_note_submitted(*static_cast<uint64_t *>(p)); }, 8, 0)) = target;
  rec_push([](void *) { rec_note_present_done(); }, 0, 0);
  rec_enqueue_end_publish(0);
  ASSERT_TRUE(waits.wait_reached(1));
  std::vector<std::thread> waiters;
  for (int i = 0; i < kSlowThreads / 2; i++) {
    waiters.emplace_back([&] { rec_wait_submitted(target); });
    waiters.emplace_back([&] { rec_wait_presents(presents); });
  }
  ASSERT_TRUE(wait_watch_count("the recorder (submission)", kSlowThreads / 2));
  ASSERT_TRUE(wait_watch_count("the recorder (present)", kSlowThreads / 2));
  hold_for(kHoldMs);
  waits.release();
  for (auto &t : waiters) t.join();
}

// The figures of every line of the form `prefix` N `middle` M `suffix`
// (`middle` empty: one figure).
std::vector<std::pair<uint64_t, uint64_t>> figures(const std::string &log, const std::string &prefix,
                                                   const std::string &middle, const std::string &suffix) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  size_t at = 0;
  while ((at = log.find(prefix, at)) != std::string::npos) {
    const size_t end = log.find('\n', at);
    const std::string line = log.substr(at, end - at + 1);
    at = end;
    char *rest = nullptr;
    const uint64_t a = strtoull(line.c_str() + prefix.size(), &rest, 10);
    uint64_t b = 0;
    if (!middle.empty()) {
      if (std::string(rest).compare(0, middle.size(), middle) != 0) {
        ADD_FAILURE() << "odd line: " << line;
        continue;
      }
      b = strtoull(rest + middle.size(), &rest, 10);
    }
    EXPECT_EQ(std::string(rest), suffix) << "odd line: " << line;
    out.push_back({a, b});
  }
  return out;
}

std::string self_path() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

TEST(RecorderSlowLines, SlowDrainsAndWaitsAreLoggedWithTheirFiguresUpToTwentyEach) {
  if (getenv("VKREC_SLOW_CHILD")) {
    slow_scenario();
    return;
  }
  test_tmp_dir dir("vkrec-slow-");
  ASSERT_FALSE(dir.path.empty());
  std::vector<std::string> env = {"VKREC_SLOW_CHILD=1"};
  for (const char *pass : {"TSAN_OPTIONS", "HOME"})
    if (const char *v = getenv(pass)) env.push_back(std::string(pass) + "=" + v);
  const auto r = testsupport::run_child(
      self_path(), {"--gtest_filter=RecorderSlowLines.SlowDrainsAndWaitsAreLoggedWithTheirFiguresUpToTwentyEach"},
      env, dir.path, dir.path, 300);
  ASSERT_EQ(r.code, 0) << r.out << r.err;

  const auto drains = figures(r.err, "[vk] recorder: a drain took ", " ms (", " KB of packets behind)\n");
  EXPECT_EQ(drains.size(), 20u) << r.err;
  for (const auto &d : drains) {
    EXPECT_GE(d.first, uint64_t(kHoldMs));
    EXPECT_GE(d.second, kBehind * 4096 / 1024);
  }
  const auto submissions = figures(r.err, "[vk] recorder: a wait for a submission took ", "", " ms\n");
  const auto presents = figures(r.err, "[vk] recorder: a wait for the last present took ", "", " ms\n");
  EXPECT_EQ(submissions.size() + presents.size(), 20u) << r.err;
  // 12 waits of each kind for 20 lines: at least 8 of each are logged.
  EXPECT_GE(submissions.size(), 8u) << r.err;
  EXPECT_GE(presents.size(), 8u) << r.err;
  for (const auto *kind : {&submissions, &presents})
    for (const auto &w : *kind) EXPECT_GE(w.first, uint64_t(kHoldMs));
  EXPECT_EQ(testsupport::count(r.err, "[vk] recorder: a "), 40) << "no other recorder lines:\n" << r.err;
}

}  // namespace
