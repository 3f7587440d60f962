// Frame recording, draw matching and cuts over scripted frame pairs: the
// hooks are fed as the executor feeds them, the frame end decides.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "nvn/interp/interp_blend.h"
#include "nvn/interp/interp_frame.h"
#include "nvn/interp/interp_match.h"

// The kernel's per-thread blocked time, which the object-free lock adds to.
thread_local uint64_t g_blocked_ns = 0;
// The game-state hook the logs name the level with.
extern "C" const char *game_level_name(void) { return "-"; }

namespace {

struct sbind {
  int kind, slot;
  uint32_t id;  // which buffer: its address stays the same across frames
  std::vector<float> v;
};
struct sdraw {
  uint64_t key;
  int depth_only;
  std::vector<sbind> binds;
};
using sframe = std::vector<sdraw>;

alignas(16) float g_buffers[4096][64];

// Records one frame and ends it; true when in-betweens may be made.
bool play(const sframe &f) {
  interp_list_submitted(0x1000);
  for (const sdraw &d : f) {
    interp_draw(d.key, d.depth_only);
    for (const sbind &b : d.binds) {
      float *p = g_buffers[b.id];
      memcpy(p, b.v.data(), b.v.size() * 4);
      interp_cbuf(b.kind, 0, b.slot, p, uint32_t(b.v.size() * 4), 0);
    }
  }
  return interp_frame_end(1);
}
bool play_and_rotate(const sframe &f) {
  const bool ok = play(f);
  interp_frame_rotate();
  return ok;
}

// An object draw: a 48-byte transform at vertex slot 2 moved along x by `x`.
sdraw object(uint64_t key, uint32_t id, float x) {
  return sdraw{key, 0, {{IB_VS_UNIFORM, 2, id, {1, 0, 0, x, 0, 1, 0, 0, 0, 0, 1, 0}}}};
}

class InterpMatch : public ::testing::Test {
 protected:
  void SetUp() override {
    interp_frames_reset();
    g_interp_log = 1;
    interp_match_stats_take();
  }
  static match_stats stats(void) { return interp_match_stats_take(); }
};

TEST_F(InterpMatch, AFramePairThatBelongsTogetherPairsEveryDraw) {
  sframe a, b;
  for (uint32_t i = 0; i < 10; i++) {
    a.push_back(object(100 + i % 3, i, float(i)));
    b.push_back(object(100 + i % 3, i, float(i) + 0.5f));
  }
  EXPECT_FALSE(play_and_rotate(a));  // no previous frame yet
  stats();
  EXPECT_TRUE(play(b));
  const interp_frame *cur = interp_cur();
  ASSERT_EQ(cur->ndraws, 10u);
  for (uint32_t i = 0; i < 10; i++) {
    EXPECT_EQ(cur->draws[i].match, int32_t(i)) << i;
    EXPECT_GE(cur->binds[cur->draws[i].first_binding].paired, 0) << i;
  }
  const match_stats s = stats();
  EXPECT_EQ(s.matched, 10u);
  EXPECT_EQ(s.changed, 10u);
  EXPECT_EQ(s.jumped, 0u);
  // Half-way, every translation lies half-way.
  ASSERT_TRUE(interp_prepare(0.5f));
  for (uint32_t i = 0; i < 10; i++) {
    const interp_bind_rec &r = cur->binds[cur->draws[i].first_binding];
    ASSERT_GE(r.blended, 0);
    float out[12];
    memcpy(out, interp_blend_bytes() + r.blended, 48);
    EXPECT_FLOAT_EQ(out[3], float(i) + 0.25f) << i;
  }
}

TEST_F(InterpMatch, EveryCutReasonIsReachedAndCountedOnce) {
  struct row {
    const char *what;
    int reason;
    sframe prev, cur;
    bool destroy_texture;
  };
  std::vector<row> rows;
  {
    sframe a, b;
    for (uint32_t i = 0; i < 10; i++) {
      a.push_back(object(200 + i, i, 0));
      b.push_back(object(300 + i, i, 0));
    }
    rows.push_back({"every draw is new", CUT_FEW_MATCHES, a, b, false});
  }
  {
    sframe a, b;
    for (uint32_t i = 0; i < 9; i++) {
      sdraw d = object(400 + i, i, 0);
      d.binds.push_back({IB_FS_UNIFORM, 2, 100 + i, {0, 0, 0, 0}});
      a.push_back(d);
      d.binds[1].v[0] = 100;
      b.push_back(d);
    }
    for (uint32_t i = 0; i < 8; i++) {
      sdraw d = object(500 + i, 20 + i, 0);
      a.push_back(d);
      d.binds[0].v[3] = 1;
      b.push_back(d);
    }
    rows.push_back({"9 of 17 changed buffers jumped", CUT_JUMPS, a, b, false});
  }
  {
    sframe a = {object(600, 0, 0)}, b = {object(600, 0, 1)};
    rows.push_back({"a texture was destroyed", CUT_OBJECT_FREED, a, b, true});
  }
  {
    sdraw d = object(700, 0, 0);
    d.binds.insert(d.binds.begin(), sbind{IB_VS_UNIFORM, 0, 50, {0, 0, 0, 0}});
    sframe a = {d};
    d.binds[0].v[0] = 100;
    sframe b = {d};
    rows.push_back({"the per-view buffer of a colour draw jumped", CUT_CAMERA_JUMP, a, b, false});
  }
  for (row &k : rows) {
    SetUp();
    play_and_rotate(k.prev);
    stats();
    interp_list_submitted(1);
    if (k.destroy_texture) interp_texture_destroyed();
    EXPECT_FALSE(play(k.cur)) << k.what;
    const match_stats s = stats();
    for (int r = 0; r < CUT_REASONS; r++) EXPECT_EQ(s.cuts[r], r == k.reason ? 1u : 0u) << k.what << ": " << cut_name[r];
  }
  // No previous frame: the first frame, and a frame after an overflowed one.
  SetUp();
  EXPECT_FALSE(play_and_rotate({object(1, 0, 0)}));
  EXPECT_EQ(stats().cuts[CUT_NO_PREVIOUS], 1u);
  interp_cur()->overflow = 0;
  play(sframe{object(1, 0, 1)});
  interp_cur()->overflow = 1;
  interp_frame_rotate();
  stats();
  EXPECT_FALSE(play(sframe{object(1, 0, 2)}));
  EXPECT_EQ(stats().cuts[CUT_NO_PREVIOUS], 1u);
  // The game two frames ahead of the frame being shown.
  EXPECT_TRUE(interp_replays_allowed(5, 6, 0));
  EXPECT_FALSE(interp_replays_allowed(5, 7, 0));
  EXPECT_EQ(stats().cuts[CUT_GAME_AHEAD], 1u);
}

TEST_F(InterpMatch, FewMatchesAtEightyPercent) {
  for (uint32_t partners : {79u, 80u}) {
    SetUp();
    sframe a, b;
    for (uint32_t i = 0; i < 100; i++) {
      a.push_back(object(1000 + i, i, 0));
      b.push_back(object(i < partners ? 1000 + i : 5000 + i, i, 0.5f));
    }
    play_and_rotate(a);
    stats();
    EXPECT_EQ(play(b), partners == 80) << partners;
    EXPECT_EQ(stats().cuts[CUT_FEW_MATCHES], partners == 80 ? 0u : 1u) << partners;
  }
}

TEST_F(InterpMatch, JumpsCutOnlyWhenTheyAreMostOfTheChanges) {
  struct row {
    uint32_t jumped, moved;
    bool cut;
  } rows[] = {{9, 8, true}, {9, 9, false}, {8, 0, false}};
  for (const row &k : rows) {
    SetUp();
    sframe a, b;
    for (uint32_t i = 0; i < k.jumped; i++) {
      sdraw d = object(400 + i, i, 0);
      d.binds.push_back({IB_FS_UNIFORM, 2, 100 + i, {0, 0, 0, 0}});
      a.push_back(d);
      d.binds[1].v[0] = 100;
      b.push_back(d);
    }
    for (uint32_t i = 0; i < k.moved; i++) {
      a.push_back(object(500 + i, 20 + i, 0));
      b.push_back(object(500 + i, 20 + i, 1));
    }
    play_and_rotate(a);
    stats();
    play(b);
    EXPECT_EQ(stats().cuts[CUT_JUMPS], k.cut ? 1u : 0u) << k.jumped << " of " << (k.jumped + k.moved);
  }
}

TEST_F(InterpMatch, ChangesBelowTheThresholdMoveAndGrowingMovesAreNoJumps) {
  // Moving by 3 is a change; moving by 10 the first time it is compared is
  // a jump; 10 then 20 is not (20 <= 2.5 x 10 + 4).
  sdraw d = object(1, 0, 0);
  d.binds.push_back({IB_FS_UNIFORM, 2, 9, {0, 0, 0, 0}});
  auto at = [&](float x) {
    sdraw e = d;
    e.binds[1].v[0] = x;
    return sframe{e};
  };
  play_and_rotate(at(0));
  play_and_rotate(at(3));
  EXPECT_EQ(interp_prev()->binds[1].jump, 0);
  EXPECT_FLOAT_EQ(interp_prev()->binds[1].max_change, 3.0f);
  SetUp();
  play_and_rotate(at(0));
  play_and_rotate(at(10));
  EXPECT_EQ(interp_prev()->binds[1].jump, 1);
  play(at(30));
  EXPECT_EQ(interp_cur()->binds[1].jump, 0);
}

TEST_F(InterpMatch, AShadowPassJumpMarksItsClassWithoutCutting) {
  // The same slot-0 jump in a depth-only draw: no cut, and the colour draw's
  // fragment slot-0 buffer of that size is marked jumped with it.
  sdraw shadow = object(1, 0, 0);
  shadow.depth_only = 1;
  shadow.binds.insert(shadow.binds.begin(), sbind{IB_VS_UNIFORM, 0, 50, {0, 0, 0, 0}});
  sdraw colour = object(2, 1, 0);
  colour.binds.insert(colour.binds.begin(), sbind{IB_FS_UNIFORM, 0, 51, {0, 0, 0, 0}});
  play_and_rotate({shadow, colour});
  shadow.binds[0].v[0] = 100;
  colour.binds[0].v[0] = 1;
  stats();
  EXPECT_TRUE(play({shadow, colour}));
  EXPECT_EQ(stats().cuts[CUT_CAMERA_JUMP], 0u);
  const interp_frame *cur = interp_cur();
  EXPECT_EQ(cur->binds[cur->draws[1].first_binding].jump, 1);
}

TEST_F(InterpMatch, DrawsWithoutObjectBuffersNeedNoMatchAndLargeGroupsMatchByOrder) {
  sframe a, b;
  for (int i = 0; i < 2; i++) {
    a.push_back({7, 0, {{IB_VS_UNIFORM, 2, 30u + i, {1, 2, 3, 4}}}});
    b.push_back({7, 0, {{IB_VS_UNIFORM, 2, 30u + i, {1, 2, 3, 5}}}});
  }
  for (uint32_t i = 0; i < 70; i++) {
    a.push_back(object(8, 100 + i, float(i)));
    b.push_back(object(8, 100 + i, float(i) + 0.5f));
  }
  play_and_rotate(a);
  stats();
  EXPECT_TRUE(play(b));
  uint32_t n = 0;
  const int32_t *res = interp_match_results(&n);
  ASSERT_EQ(n, 72u);
  EXPECT_EQ(res[0], IM_NO_NEED);
  EXPECT_EQ(res[1], IM_NO_NEED);
  for (uint32_t i = 2; i < 72; i++) EXPECT_EQ(res[i], int32_t(i)) << i;
  const match_stats s = stats();
  EXPECT_EQ(s.matched, 72u);
  EXPECT_EQ(s.by_order, 70u);
}

TEST_F(InterpMatch, RecordingEdges) {
  // A frame with no submitted list is never opened.
  interp_draw(1, 0);
  EXPECT_EQ(interp_cur()->ndraws, 0u);
  EXPECT_FALSE(interp_frame_end(1));
  // A binding before the frame's first draw records nothing; occurrences
  // count per key; a 300-byte buffer read to 256 bytes blends 256.
  EXPECT_TRUE(interp_list_submitted(1));
  EXPECT_FALSE(interp_list_submitted(2));
  float data[75] = {};
  EXPECT_EQ(interp_cbuf(0, 0, 3, data, 64, 0), data);
  EXPECT_EQ(interp_cur()->nbinds, 0u);
  for (int i = 0; i < 3; i++) interp_draw(42, 0);
  EXPECT_EQ(interp_cbuf(0, 0, 3, data, 300, 256), data);
  const interp_frame *f = interp_cur();
  EXPECT_EQ(f->draws[0].occurrence, 0u);
  EXPECT_EQ(f->draws[1].occurrence, 1u);
  EXPECT_EQ(f->draws[2].occurrence, 2u);
  ASSERT_EQ(f->nbinds, 1u);
  EXPECT_EQ(f->binds[0].size, 300u);
  EXPECT_EQ(f->binds[0].blend_length, 256u);
  EXPECT_EQ(f->draws[2].binding_count, 1u);
  // The 1025th draw grows the array without losing records.
  for (int i = 3; i < 1025; i++) interp_draw(uint64_t(1000 + i), 0);
  EXPECT_EQ(f->ndraws, 1025u);
  EXPECT_EQ(f->draws_cap, 2048u);
  EXPECT_EQ(f->draws[1024].key, 2024u);
  EXPECT_EQ(f->draws[2].binding_count, 1u);
  const uint64_t *lists = nullptr;
  EXPECT_EQ(interp_handles(&lists), 2u);
  EXPECT_EQ(lists[1], 2u);
}

TEST_F(InterpMatch, ReplayHooksFollowTheRecordedDraws) {
  sframe a = {object(1, 0, 0), object(2, 1, 0)};
  play_and_rotate(a);
  sframe b = {object(1, 0, 2), object(2, 1, 2)};
  ASSERT_TRUE(play(b));
  ASSERT_TRUE(interp_prepare(0.5f));
  g_interp_replaying = 1;
  interp_hooks_rewind();
  float live[12] = {};
  // The first draw gets its blended copy; a draw that is not among the next
  // recorded ones gets the live bytes; so does a binding of another shape.
  interp_draw(1, 0);
  const float *got = static_cast<const float *>(interp_cbuf(0, 0, 2, live, 48, 0));
  EXPECT_NE(got, live);
  EXPECT_FLOAT_EQ(got[3], 1.0f);
  interp_draw(99, 0);
  EXPECT_EQ(interp_cbuf(0, 0, 2, live, 48, 0), live);
  interp_draw(2, 0);
  EXPECT_EQ(interp_cbuf(0, 0, 2, live, 64, 0), live);
  g_interp_replaying = 0;
  uint64_t draws, dmiss, umiss;
  interp_replay_misses(&draws, &dmiss, &umiss);
  EXPECT_EQ(draws, 3u);
  EXPECT_EQ(dmiss, 1u);
  EXPECT_EQ(umiss, 1u);
}

}  // namespace
