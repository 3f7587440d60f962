// The decisions of the submission components, without a device: folding GPU
// timestamps, console ticks, the counter mode, the GPU-overlap decision and
// the pass barriers.
#include <gtest/gtest.h>

#include <string>

#include "nvn/vulkan/exec/vk_barrier.h"
#include "nvn/vulkan/exec/vk_counter.h"
#include "nvn/vulkan/submit/vk_gpu_timer.h"
#include "nvn/vulkan/submit/vk_submit.h"

namespace {

constexpr uint64_t kS = 1000000000ull;  // 1 s in ticks at a period of 1 ns

// One submission's timestamps; fields as the ring records them.
struct sub {
  uint64_t start, end, win;  // win 0: no window start written
  // Rows that leave these two out get false for both, so three numbers alone describe plain game
  // work.
  bool window_frame, between;
};

// Folds one submission and returns only what that submission added. The caller keeps st and passes
// the submissions in order, because each one is clipped against the end reached before it. A
// window start of 0 goes in with its flag off, and the default period of 1 lets the tests read
// ticks as nanoseconds.
gpu_fold_result fold(gpu_fold_state &st, const sub &s, double period = 1.0) {
  gpu_fold_input in{s.start, s.end, s.win, s.win != 0, s.window_frame, s.between};
  gpu_fold_result r;
  gpu_fold(st, in, period, r);
  return r;
}

TEST(GpuFold, GameAndWindowWork) {
  struct row {
    const char *name;
    std::vector<sub> subs;
    // Expected sums over the row's submissions: nanoseconds of game work, nanoseconds of window
    // work, nanoseconds from a frame's first game start to the end of its window submission, and
    // the number of frames that had such a span.
    uint64_t total, win, span, frames;
  };
  // In "game then window" the game adds 400 - 100 = 300, the window 700 - 500 = 200 and the span
  // 700 - 100 = 600; the ticks from 450 to 500, before the window start, count for neither part.
  // Where the window overlaps the game, it counts only from the game's end: 700 - 400 = 300, not
  // 700 - 350. A window without earlier game work still adds its time but no span and no frame,
  // and a span over 1 s is dropped together with its frame.
  const row rows[] = {
      {"one game submission", {{100, 400, 0}}, 300, 0, 0, 0},
      {"end before start adds nothing", {{500, 400, 0}}, 0, 0, 0, 0},
      {"longer than 1 s adds nothing", {{100, 100 + kS + 1, 0}}, 0, 0, 0, 0},
      {"exactly 1 s counts", {{100, 100 + kS, 0}}, kS, 0, 0, 0},
      {"overlapping game submissions add their union", {{100, 400, 0}, {300, 600, 0}}, 500, 0, 0, 0},
      {"a submission inside an earlier one adds nothing", {{100, 600, 0}, {200, 300, 0}}, 500, 0, 0, 0},
      {"a gap is not counted", {{100, 200, 0}, {300, 400, 0}}, 200, 0, 0, 0},
      {"game then window: one frame",
       {{100, 400, 0}, {450, 700, 500, true}},
       300,
       200,
       600,
       1},
      {"window part overlapping the game's end", {{100, 400, 0}, {300, 700, 350, true}}, 300, 300, 600, 1},
      {"a window frame without its window start adds nothing", {{100, 400, 0, true}}, 0, 0, 0, 0},
      {"a window start outside the submission adds nothing", {{100, 400, 0}, {450, 700, 800, true}}, 300, 0, 0, 0},
      {"a window without game work has no span", {{450, 700, 500, true}}, 0, 200, 0, 0},
      {"two frames",
       {{100, 200, 0}, {210, 300, 250, true}, {400, 500, 0}, {510, 600, 550, true}},
       200,
       100,
       400,
       2},
      {"the span starts at the frame's first game submission",
       {{100, 200, 0}, {300, 400, 0}, {410, 500, 450, true}},
       200,
       50,
       400,
       1},
      {"a span older than 1 s is forgotten", {{100, 200, 0}, {2 * kS, 2 * kS + 100, 2 * kS + 50, true}}, 100, 50, 0, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // Each row needs its own state: an end left over from the row before would clip this row's
    // first submission.
    gpu_fold_state st{};
    gpu_fold_result sum{};
    for (const sub &s : r.subs) {
      // The results are increments, so only their sum over the row can be compared with the
      // expected totals.
      const gpu_fold_result x = fold(st, s);
      sum.total_ns += x.total_ns;
      sum.win_ns += x.win_ns;
      sum.span_ns += x.span_ns;
      sum.frames += x.frames;
    }
    EXPECT_EQ(sum.total_ns, r.total);
    EXPECT_EQ(sum.win_ns, r.win);
    EXPECT_EQ(sum.span_ns, r.span);
    EXPECT_EQ(sum.frames, r.frames);
  }
}

TEST(GpuFold, PeriodScalesTicksToNs) {
  gpu_fold_state st{};
  // 300 ticks at 52.08 ns are about 15624 ns. The expected value uses the same product and cast,
  // so both sides round down alike.
  EXPECT_EQ(fold(st, {1000, 1300, 0}, 52.08).total_ns, (uint64_t)(300 * 52.08));
  // 1 s at 52.08 ns per tick is 19.2 M ticks.
  gpu_fold_state st2{};
  // About 30 M ticks are 1.56 s at this period and are dropped. Taken as nanoseconds they would be
  // only 30 ms and would count, so this shows that the 1 s limit applies after scaling.
  EXPECT_EQ(fold(st2, {1, 30000000, 0}, 52.08).total_ns, 0u);
}

TEST(GpuFold, InBetweenWorkGoesToFrameInterpolation) {
  gpu_fold_state st{};
  // Game work that ends at 400; the replay below starts at 300 and is clipped against this end.
  fold(st, {100, 400, 0});
  // In-between work without a window frame counts as replay: 600 - 400 = 200 ns, reported in
  // milliseconds, and nothing goes to the game's total.
  const gpu_fold_result replay = fold(st, {300, 600, 0, false, true});
  EXPECT_EQ(replay.total_ns, 0u);
  EXPECT_DOUBLE_EQ(replay.replay_ms, 200 / 1e6);  // from the earlier end
  EXPECT_EQ(replay.compose_ms, 0);
  // With window_frame also set the time goes to compose instead, 900 - 750 = 150 ns. It must stay
  // out of the window time and the frame count, which belong to the game's own frames.
  const gpu_fold_result compose = fold(st, {700, 900, 750, true, true});
  EXPECT_DOUBLE_EQ(compose.compose_ms, 150 / 1e6);  // from the window start
  EXPECT_EQ(compose.win_ns, 0u);
  EXPECT_EQ(compose.frames, 0u);
}

TEST(ConsoleTicks, FromHostNanoseconds) {
  EXPECT_EQ(vk_ns_to_ticks(1000000000ull), 614400000ull);
  EXPECT_EQ(vk_ns_to_ticks(0), 0ull);
  // The ratio is 384 ticks to 625 ns, so 625 is the smallest count above 0 that converts without a
  // remainder; 626 gives 384.6 and is cut to 384.
  EXPECT_EQ(vk_ns_to_ticks(625), 384ull);
  EXPECT_EQ(vk_ns_to_ticks(626), 384ull);  // floor
  // No overflow where ns * 384 exceeds 64 bits.
  EXPECT_EQ(vk_ns_to_ticks(100000000000000000ull), 61440000000000000ull);
}

TEST(CounterMode, FromTheSwitch) {
  struct row {
    const char *value;
    bool all_queues;
    int mode;
  };
  // Unset, empty and unknown values all take the default, which is 2 with all_queues and 0 without
  // it. The match is case-sensitive, so "Frozen" is unknown and gives 2, while "frozen" gives 1
  // whatever all_queues says.
  for (const row r : {row{nullptr, true, 2}, row{"", true, 2}, row{"gpu", true, 2}, row{nullptr, false, 0},
                      row{"cpu", true, 0}, row{"frozen", true, 1}, row{"frozen", false, 1}, row{"legacy", true, 3},
                      row{"Frozen", true, 2}})
    EXPECT_EQ(vk_counter_mode_of(r.value, r.all_queues), r.mode) << (r.value ? r.value : "(unset)");
}

TEST(GpuOverlap, Decision) {
  struct row {
    bool gmir;
    const char *overlap, *watch;
    bool watch_works;
    bool on, probe;
    const char *line;
  };
  // The rows follow the order of precedence. With gmir set, the write watch does not matter:
  // overlap is on unless the switch is "0", and probe stays false. Without gmir, a watch that is
  // missing or switched off turns overlap off unless "1" forces it on. With a working watch the
  // switch decides, and probe is true even in the row where overlap ends up off.
  const row rows[] = {
      {true, nullptr, nullptr, false, true, false,
       "[vk] GPU overlap on with shader global memory as copies (the game's frame fence waited one frame late; "
       "CORVHOST_GPU_OVERLAP=1: default)\n"},
      {true, "0", nullptr, true, false, false,
       "[vk] GPU overlap off with shader global memory as copies (the game's frame fence waited one frame late; "
       "CORVHOST_GPU_OVERLAP=0: set)\n"},
      {false, nullptr, nullptr, false, false, false,
       "[vk] GPU overlap off: no page write tracking on this system (the guest window has no write watch); "
       "CORVHOST_GPU_OVERLAP=1 forces it on\n"},
      {false, nullptr, "0", true, false, false,
       "[vk] GPU overlap off: no page write tracking on this system (CORVHOST_OVERLAP_WATCH=0); "
       "CORVHOST_GPU_OVERLAP=1 forces it on\n"},
      {false, "1", nullptr, false, true, false,
       "[vk] GPU overlap on (the game's frame fence waited one frame late; CORVHOST_GPU_OVERLAP=1: set; forced "
       "without page write tracking: the hash probe instead of the write watch)\n"},
      {false, nullptr, nullptr, true, true, true,
       "[vk] GPU overlap on (the game's frame fence waited one frame late; CORVHOST_GPU_OVERLAP=1: default)\n"},
      {false, "0", nullptr, true, false, true,
       "[vk] GPU overlap off (the game's frame fence waited one frame late; CORVHOST_GPU_OVERLAP=0: set)\n"},
  };
  for (const row &r : rows) {
    const vk_overlap_decision d = vk_overlap_decide(r.gmir, r.overlap, r.watch, r.watch_works);
    EXPECT_EQ(d.on, r.on) << r.line;
    EXPECT_EQ(d.probe, r.probe) << r.line;
    // The log line is part of the decision, so it must match to the last character, newline
    // included; a changed message needs its row changed too.
    EXPECT_EQ(std::string(d.line), r.line);
  }
}

TEST(PassBarriers, Decision) {
  struct row {
    const char *pass, *split;
    uint32_t vendor;
    bool split_on, fragment_only;
    const char *line;
  };
  // Vendor 0x13B5 splits by default and the others here do not; the split switch overrides the
  // vendor both ways. The pass switch "0" only clears pass_start_fragment, which otherwise stays
  // true even when nothing is split. An unsplit plan has an empty line, so there is nothing to
  // log.
  const row rows[] = {
      {nullptr, nullptr, 0x10DE, false, true, ""},
      {nullptr, nullptr, 0x13B5, true, true,
       "[vk] split pass barriers (fragment writes -> fragment / compute / transfer; at pass starts -> fragment): "
       "Mali\n"},
      {"0", nullptr, 0x13B5, true, false,
       "[vk] split pass barriers (fragment writes -> fragment / compute / transfer; at pass starts -> fragment: "
       "off): Mali\n"},
      {nullptr, "0", 0x13B5, false, true, ""},
      {nullptr, "1", 0x10005, true, true,
       "[vk] split pass barriers (fragment writes -> fragment / compute / transfer; at pass starts -> fragment) "
       "(CORVHOST_VK_SPLIT_BARRIER)\n"},
  };
  for (const row &r : rows) {
    const vk_barrier_plan p = vk_barrier_decide(r.pass, r.split, r.vendor);
    EXPECT_EQ(p.split, r.split_on) << r.line;
    EXPECT_EQ(p.pass_start_fragment, r.fragment_only) << r.line;
    EXPECT_EQ(std::string(p.line), r.line);
  }
}

TEST(PassBarriers, Scopes) {
  constexpr VkPipelineStageFlags2 frag =
      VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT |
      VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT;
  constexpr VkAccessFlags2 rw = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
  // The "0" must win over a vendor that would split by default, which leaves the single barrier
  // from all commands to all commands.
  const vk_barrier_plan full = vk_barrier_decide(nullptr, "0", 0x13B5);
  // Without a split, a pass start gets the same barrier as any other boundary.
  for (bool at_start : {false, true}) {
    const vk_barrier_deps d = vk_barrier_build(full, at_start);
    // ASSERT rather than EXPECT, so that no entry is read that the build did not fill.
    ASSERT_EQ(d.count, 1u);
    EXPECT_EQ(d.barriers[0].srcStageMask, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT);
    EXPECT_EQ(d.barriers[0].srcAccessMask, VK_ACCESS_2_MEMORY_WRITE_BIT);
    EXPECT_EQ(d.barriers[0].dstStageMask, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT);
    EXPECT_EQ(d.barriers[0].dstAccessMask, rw);
  }
  const vk_barrier_plan split = vk_barrier_decide(nullptr, nullptr, 0x13B5);
  const vk_barrier_deps mid = vk_barrier_build(split, false), start = vk_barrier_build(split, true);
  ASSERT_EQ(mid.count, 2u);
  ASSERT_EQ(start.count, 2u);
  // Entry 0 covers the fragment stages' writes. Its destination names no vertex stage, so later
  // vertex work need not wait for earlier fragment work.
  EXPECT_EQ(mid.barriers[0].srcStageMask, frag);
  EXPECT_EQ(mid.barriers[0].dstStageMask,
            frag | VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT);
  // At a pass start compute and transfer drop out as well, and only fragment work waits for
  // fragment writes.
  EXPECT_EQ(start.barriers[0].dstStageMask, frag);
  for (const vk_barrier_deps *d : {&mid, &start}) {
    // Entry 1 covers the writes of the remaining stages and makes all commands wait for them. The
    // fragment stages must stay out of this source mask: with them in it, vertex work would wait
    // for fragment work again and the split would gain nothing.
    EXPECT_EQ(d->barriers[1].srcStageMask,
              VK_PIPELINE_STAGE_2_DRAW_INDIRECT_BIT | VK_PIPELINE_STAGE_2_VERTEX_INPUT_BIT |
                  VK_PIPELINE_STAGE_2_VERTEX_SHADER_BIT | VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT |
                  VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT | VK_PIPELINE_STAGE_2_HOST_BIT);
    EXPECT_EQ(d->barriers[1].dstStageMask, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT);
    EXPECT_EQ(d->barriers[1].dstAccessMask, rw);
  }
  // Pass-start barriers turned off: a pass start waits like any boundary.
  const vk_barrier_deps wide = vk_barrier_build(vk_barrier_decide("0", nullptr, 0x13B5), true);
  // Compared with the mid-pass plan rather than a written-out mask, so the two cannot drift apart.
  EXPECT_EQ(wide.barriers[0].dstStageMask, mid.barriers[0].dstStageMask);
}

}  // namespace
