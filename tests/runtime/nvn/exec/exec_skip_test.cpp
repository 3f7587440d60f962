// Skip statistics and variant records built from the execution state. Built
// twice: with CORVHOST_LOG_SKIPS=1 and without (EXEC_SKIPS_OFF).
#include <gtest/gtest.h>

#include <cstring>

#include "nvn/api/nvn_program.h"
#include "nvn/api/nvn_texture.h"
#include "nvn/exec/exec_skip.h"
#include "nvn/exec/exec_state.h"
#include "nvn/exec/exec_stats.h"
#include "nvn/exec/exec_variant.h"
#include "nvn/shader/shader_hash.h"
#include "nvn/vulkan/device/vk_backend_info.h"
#include "nvn/exec/renderer_stats.h"

namespace {

// A program whose stages have code, so they have code hashes.
struct program {
  // host's stage entries hold the addresses of these arrays, so an object must stay where it was
  // built: a copy's host would still point at the first object's code.
  uint8_t vs[64], fs[64], cs[64];
  program_host host{};
  explicit program(uint8_t seed) {
    // The seed changes the bytes of all three stages, and with them their hashes: seed 1 starts vs
    // at 1 and fs at 3, seed 2 at 2 and 6.
    for (int i = 0; i < 64; i++) vs[i] = uint8_t(seed + i), fs[i] = uint8_t(seed * 3 + i), cs[i] = uint8_t(seed ^ i);
    host.stages[NVN_STAGE_VERTEX] = {0, reinterpret_cast<uint64_t>(vs), 0, 32, 32};
    host.stages[NVN_STAGE_FRAGMENT] = {1, reinterpret_cast<uint64_t>(fs), 0, 32, 32};
    host.stages[NVN_STAGE_COMPUTE] = {5, reinterpret_cast<uint64_t>(cs), 0, 64, 0};
    // Bits 0 and 1 are the vertex and fragment stages. The compute stage is filled in but not in
    // the mask, and a skipped dispatch is still expected to name it.
    host.stage_mask = 3;
  }
};

// The skip table and the counters are globals that outlive a case, so each case starts by emptying
// them.
class Skips : public ::testing::Test {
 protected:
  void SetUp() override {
    st_defaults();
    vk_skip_report r;
    // Taking a report empties the table; the report itself is thrown away.
    skip_stats_take(&r);
    stat_skipped = cum_skips = cum_build_skips = 0;
  }
};

#ifndef EXEC_SKIPS_OFF

// An entry is one pair of reason and program, and entries stand in skip_top in the order they
// first came: no program, program building, pipeline building, compute building, pipeline failed.
TEST_F(Skips, DrawsAndDispatchesAreCountedByReasonAndProgram) {
  program a(1), b(2);
  st.program = nullptr;
  skip_note(SKIP_NO_PROGRAM, 0);
  ASSERT_EQ(skip_ntop, 1);
  EXPECT_EQ(skip_top[0].code, 0u);
  EXPECT_EQ(skip_top[0].fs_code, 0u);
  EXPECT_EQ(skip_top[0].hash, 0u);
  EXPECT_EQ(skip_top[0].count, 1u);
  st.program = &a.host;
  for (int i = 0; i < 3; i++) skip_note(SKIP_PROGRAM_BUILDING, 0);
  skip_note(SKIP_PIPELINE_BUILDING, 0);  // another reason: another entry
  // The last argument, 1, marks a dispatch: the entry then takes the compute stage's code and
  // leaves the fragment fields at 0.
  skip_note(SKIP_COMPUTE_BUILDING, 1);
  st.program = &b.host;
  for (int i = 0; i < 5; i++) skip_note(SKIP_PIPELINE_FAILED, 0);
  ASSERT_EQ(skip_ntop, 5);
  // This refers into the live table, so it has to be read before skip_stats_take empties it.
  const skip_entry &e = skip_top[1];
  EXPECT_EQ(e.reason, SKIP_PROGRAM_BUILDING);
  EXPECT_EQ(e.code, reinterpret_cast<uint64_t>(a.vs));
  EXPECT_EQ(e.fs_code, reinterpret_cast<uint64_t>(a.fs));
  EXPECT_EQ(e.hash, shader_stage_hash(&a.host.stages[NVN_STAGE_VERTEX]));
  EXPECT_NE(e.hash, 0u);
  EXPECT_EQ(e.fs_hash, shader_stage_hash(&a.host.stages[NVN_STAGE_FRAGMENT]));
  EXPECT_EQ(e.count, 3u);
  EXPECT_EQ(skip_top[3].code, reinterpret_cast<uint64_t>(a.cs)) << "a dispatch names its compute stage";
  EXPECT_EQ(skip_top[3].fs_code, 0u);
  EXPECT_EQ(skip_top[3].fs_hash, 0u);

  vk_skip_report r;
  ASSERT_TRUE(skip_stats_take(&r));
  // 1 + 3 + 1 + 1 + 5 skips.
  EXPECT_EQ(r.total, 11u);
  EXPECT_EQ(r.reasons[SKIP_NO_PROGRAM], 1u);
  EXPECT_EQ(r.reasons[SKIP_PROGRAM_BUILDING], 3u);
  EXPECT_EQ(r.reasons[SKIP_PIPELINE_FAILED], 5u);
  // The four skipped most, the earlier first among equal counts.
  ASSERT_EQ(r.ntop, 4);
  // The counts in table order are 1, 3, 1, 1, 5. After the 5 and the 3, two places are left for
  // three entries of 1, so the last of them, the dispatch, drops out.
  EXPECT_EQ(r.top[0].reason, SKIP_PIPELINE_FAILED);
  EXPECT_EQ(r.top[0].count, 5u);
  // The report's hash is the code's address and its key the code's hash, whereas in skip_entry the
  // field called hash is the code's hash.
  EXPECT_EQ(r.top[0].hash, reinterpret_cast<uint64_t>(b.vs));
  EXPECT_EQ(r.top[0].key, shader_stage_hash(&b.host.stages[NVN_STAGE_VERTEX]));
  EXPECT_EQ(r.top[0].fs_hash, reinterpret_cast<uint64_t>(b.fs));
  EXPECT_EQ(r.top[1].reason, SKIP_PROGRAM_BUILDING);
  EXPECT_EQ(r.top[2].reason, SKIP_NO_PROGRAM);
  EXPECT_EQ(r.top[3].reason, SKIP_PIPELINE_BUILDING);
  EXPECT_EQ(r.top[0].compute, 0);
  // Taken: the next interval starts from nothing.
  ASSERT_TRUE(skip_stats_take(&r));
  // The call returned true with nothing counted: its result tells that statistics are kept, not
  // that something was skipped.
  EXPECT_EQ(r.total, 0u);
  EXPECT_EQ(r.ntop, 0);
}

TEST_F(Skips, BeyondThirtyTwoProgramsTheLeastSkippedIsReplaced) {
  // Held by pointer because a growing vector would move the objects away from the addresses in
  // their hosts.
  std::vector<program *> progs;
  for (int i = 0; i < 34; i++) progs.push_back(new program(uint8_t(i)));
  for (int i = 0; i < 32; i++) {
    st.program = &progs[size_t(i)]->host;
    // Programs 5 and 9 are skipped once and the others twice, which leaves two equal candidates
    // for replacement.
    for (int k = 0; k < (i == 5 || i == 9 ? 1 : 2); k++) skip_note(SKIP_PROGRAM_BUILDING, 0);
  }
  ASSERT_EQ(skip_ntop, 32);
  st.program = &progs[32]->host;
  skip_note(SKIP_PROGRAM_BUILDING, 0);
  EXPECT_EQ(skip_ntop, 32);
  EXPECT_EQ(skip_top[5].code, reinterpret_cast<uint64_t>(progs[32]->vs)) << "the first of the least skipped";
  // The newcomer starts at its own count and does not inherit the replaced entry's.
  EXPECT_EQ(skip_top[5].count, 1u);
  EXPECT_EQ(skip_top[9].code, reinterpret_cast<uint64_t>(progs[9]->vs));
  st.program = &progs[33]->host;
  skip_note(SKIP_PROGRAM_BUILDING, 0);
  // Entry 5 is again the first with a count of 1, so the newest program replaces the one that had
  // just come in, and entry 9 stays.
  EXPECT_EQ(skip_top[5].code, reinterpret_cast<uint64_t>(progs[33]->vs));
  for (program *p : progs) delete p;
}

TEST_F(Skips, ASkippedDrawCountsBuildingSkipsApart) {
  for (int reason : {SKIP_PROGRAM_BUILDING, SKIP_PIPELINE_BUILDING, SKIP_PIPELINE_FAILED, SKIP_TOPOLOGY})
    draw_skip(reason);
  EXPECT_EQ(stat_skipped, 4u);
  EXPECT_EQ(cum_skips, 4u);
  // Only the two BUILDING reasons count here; a failed pipeline and the topology skip do not.
  EXPECT_EQ(cum_build_skips, 2u);
  vk_skip_report r;
  ASSERT_TRUE(skip_stats_take(&r));
  // draw_skip also notes each skip in the statistics, besides raising the counters.
  EXPECT_EQ(r.total, 4u);
}

#else

TEST_F(Skips, NothingIsKeptWhileSkipStatisticsAreOff) {
  program a(1);
  st.program = &a.host;
  draw_skip(SKIP_PROGRAM_BUILDING);
  skip_note(SKIP_PIPELINE_FAILED, 0);
  EXPECT_EQ(skip_ntop, 0);
  EXPECT_EQ(skip_n[SKIP_PROGRAM_BUILDING], 0u);
  vk_skip_report r;
  // False is how a caller learns that no statistics are kept; r is not read after it.
  EXPECT_FALSE(skip_stats_take(&r));
  EXPECT_EQ(stat_skipped, 1u) << "the draw counters do not depend on the statistics";
}

#endif

texture_host tex(uint32_t format, uint32_t samples) {
  texture_host t{};
  t.format = format;
  t.samples = samples;
  t.width = t.height = 16;
  return t;
}

// The statistics line's passes, dispatches and snapshot copies are what the
// owners' totals grew by since the last line; a total that went back (its
// owner started it again) counts from zero, never as a wrap to 2^64.
TEST(ExecStats, EachIntervalTakesWhatTheTotalsGrewByAndAStartedAgainTotalCountsFromZero) {
  vk_exec_stats s;
  // Whatever earlier cases added to the totals is taken here, so that the first step sees only its
  // own growth.
  vk_exec_stats_take(&s);  // the interval starts here
  const struct {
    const char *what;
    uint64_t passes, dispatches, snap_bytes, snaps;  // the totals at the line
    uint64_t want[4];                                // the line's figures
  } steps[] = {
      {"grown", stat_passes + 3, stat_dispatches + 2, stat_snap_bytes + 4096, stat_snap_copies + 3, {3, 2, 4096, 3}},
      {"unchanged", stat_passes + 3, stat_dispatches + 2, stat_snap_bytes + 4096, stat_snap_copies + 3, {0, 0, 0, 0}},
      {"started again", 1, 1, 100, 1, {1, 1, 100, 1}},
      {"grown after starting again", 4, 5, 300, 2, {3, 4, 200, 1}},
  };
  // The steps build on each other and must run in this order. The first adds at least 3 passes, so
  // the third step's total of 1 is surely lower and is counted whole; the fourth then gives 4 - 1
  // = 3.
  for (const auto &c : steps) {
    SCOPED_TRACE(c.what);
    stat_passes = c.passes;
    stat_dispatches = c.dispatches;
    stat_snap_bytes = c.snap_bytes;
    stat_snap_copies = c.snaps;
    vk_exec_stats_take(&s);
    EXPECT_EQ(s.passes, c.want[0]);
    EXPECT_EQ(s.dispatches, c.want[1]);
    EXPECT_EQ(s.snap_bytes, c.want[2]);
    EXPECT_EQ(s.snaps, c.want[3]);
  }
}

TEST(VariantRecord, FilledFromTheExecutionState) {
  st_defaults();
  program p(7);
  st.program = &p.host;
  // The formats and sample counts all differ, so a value taken from the wrong target shows.
  texture_host c0 = tex(37, 1), c1 = tex(39, 4), c3 = tex(25, 2), d = tex(53, 8);
  st.colour_count = 4;
  st.colour[0] = &c0, st.colour[1] = &c1, st.colour[3] = &c3;  // target 2 unbound
  uint32_t flags = 4, format = 38;
  // The view's flags are at its start and its format at offset 12. With flags 4 the format counts;
  // target 3 below gets the same format with flags 1, and it must be ignored.
  memcpy(st.colour_view[0], &flags, 4);
  memcpy(st.colour_view[0] + 12, &format, 4);
  st.colour_has_view[0] = 1;
  flags = 1;  // a view that sets levels only: no view format
  memcpy(st.colour_view[3], &flags, 4);
  memcpy(st.colour_view[3] + 12, &format, 4);
  st.colour_has_view[3] = 1;
  st.depth = &d;
  // One nibble a target, the lowest for target 0: F, 3, F, 7. Target 2 has no texture, so its F is
  // cleared and 0x703F is left.
  st.channel_mask = 0x7F3F;
  st.colour_state[0] = 0x0F;  // blending on for targets 0..3
  for (int t = 0; t < 8; t++) st.blend[t][1] = uint8_t(10 + t);
  st.multisample[12] = 1;
  // More attributes than the record's 16: the count is cut to 16, and the last one kept is 0x100 +
  // 15 = 0x10F.
  st.attrib_count = 20;
  for (int i = 0; i < 16; i++) st.attribs[i] = 0x100u + i;
  st.stream_count = 2;
  st.streams[0][0] = 20, st.streams[1][0] = 8, st.streams[1][1] = 1;
  shader_rec r;
  // Filled with a pattern so that the zeros expected below prove that the fields were written.
  memset(&r, 0xCC, sizeof r);
  EXPECT_EQ(rec_from_state(&r, 1, 5), 2);
  EXPECT_EQ(r.kind, 'G');
  EXPECT_EQ(r.vs_hash, shader_stage_hash(&p.host.stages[0]));
  EXPECT_EQ(r.fs_hash, shader_stage_hash(&p.host.stages[1]));
  // All three bits are set with the second argument 1 and both mode globals 0; the call further
  // down turns all three inputs round and expects 0.
  EXPECT_EQ(r.flags, 1 | 2 | 4);
  EXPECT_EQ(r.attr_count, 16);
  EXPECT_EQ(r.attrs[15], 0x10Fu);
  EXPECT_EQ(r.stream_count, 2);
  EXPECT_EQ(r.streams[1].stride, 8u);
  EXPECT_EQ(r.streams[1].divisor, 1u);
  EXPECT_EQ(r.colour_count, 4);
  EXPECT_EQ(r.colour_format[0], 37u);
  EXPECT_EQ(r.colour_format[1], 39u);
  EXPECT_EQ(r.colour_format[2], 0u);
  EXPECT_EQ(r.view_format[0], 38u);
  EXPECT_EQ(r.view_format[3], 0u);
  // The targets have 1, 4 and 2 samples. The depth target's 8 does not count while there are
  // colour targets.
  EXPECT_EQ(r.samples, 4u) << "the largest of the colour targets";
  EXPECT_EQ(r.write_mask, 0x703Fu) << "the nibbles of the targets with a texture";
  EXPECT_EQ(r.depth_format, 53u);
  // Target 1 is an integer format: it is never blended.
  EXPECT_EQ(r.blend_mask, 0x0Du);
  EXPECT_EQ(r.blend[0][1], 10);
  EXPECT_EQ(r.blend[1][1], 0);
  EXPECT_EQ(r.blend[2][1], 12) << "an unbound target's format is not an integer format";
  // The state holds 14 here, but blending is off for target 4, so the record keeps 0.
  EXPECT_EQ(r.blend[4][1], 0);
  EXPECT_EQ(r.alpha_to_coverage, 1);
  EXPECT_EQ(r.polygon_fill, 1);
  EXPECT_EQ(r.local_size[0], 0u);
  // Without colour targets the depth target's samples; line polygons; the
  // other modes' topology classes; the modes that move the flags.
  st.colour_count = 0;
  st.polygon[2] = 1;
  g_nvn_window_origin = 1;
  g_nvn_depth_mode = 1;
  EXPECT_EQ(rec_from_state(&r, 0, 3), 1);
  EXPECT_EQ(r.samples, 8u);
  EXPECT_EQ(r.polygon_fill, 0);
  EXPECT_EQ(r.flags, 0);
  // The state's channel mask is still 0x7F3F, but no target is left for it to apply to.
  EXPECT_EQ(r.write_mask, 0u);
  // These globals are not part of st, so they are put back by hand for whatever runs next.
  g_nvn_window_origin = 0;
  g_nvn_depth_mode = 0;
  // Pairs of a primitive mode and the class returned for it; mode 5 gave 2 above.
  const uint32_t modes[][2] = {{0, 0}, {1, 1}, {2, 2}, {3, 1}, {4, 2}, {6, 2}, {7, 2}, {10, 2}};
  for (const auto &m : modes) EXPECT_EQ(rec_from_state(&r, 0, m[0]), int(m[1])) << m[0];
  st.program = nullptr;
  // r still holds the program's hashes from the calls before, so the zeros show that a missing
  // program clears them.
  rec_from_state(&r, 0, 4);
  EXPECT_EQ(r.vs_hash, 0u);
  EXPECT_EQ(r.fs_hash, 0u);
}

}  // namespace
