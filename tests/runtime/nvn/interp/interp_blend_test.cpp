// Uniform blending: the element rules and the rigid-transform blend, as
// tables over the value kinds.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "nvn/interp/interp_blend.h"

thread_local uint64_t g_blocked_ns = 0;
// The game-state hook the logs name the level with.
extern "C" const char *game_level_name(void) { return "-"; }

namespace {

blend_opts defaults(void) {
  blend_opts o{};
  o.snap_elem = false;
  o.reuse = o.toggle = o.rot = o.halfway = o.zero_switch = true;
  o.cos_switch = float(cos(100.0 * M_PI / 360.0));
  o.cut = 4.0f;
  return o;
}

struct elem_case {
  const char *what;
  float a, b, c;  // c NaN: no frame before
  float t;
  bool fragment;
  float want;
};

TEST(InterpBlend, ElementRulesTable) {
  const float none = NAN;
  const elem_case cases[] = {
      {"linear", 1.5f, 2.5f, none, 0.5f, false, 2.0f},
      {"linear with a frame before", 0.25f, 0.75f, 0.0f, 0.25f, false, 0.375f},
      {"whole-number step at half time takes b", 1.0f, 3.0f, none, 0.5f, false, 3.0f},
      {"whole-number step before half time keeps a", 1.0f, 3.0f, none, 0.25f, false, 1.0f},
      {"steady whole-number count is still blended", 3.0f, 4.0f, 2.0f, 0.5f, false, 3.5f},
      {"wrap past 1 keeps rising", 0.96f, 0.04f, 0.88f, 0.5f, false, 1.0f},
      {"flip back to two frames ago takes b", 7.0f, 2.0f, 2.0f, 0.5f, false, 2.0f},
      {"discontinuity before half time keeps a", 10.0f, 0.5f, 10.01f, 0.25f, false, 10.0f},
      {"discontinuity at half time takes b", 10.0f, 0.5f, 10.01f, 0.5f, false, 0.5f},
      {"a value out of range is never blended", 1e7f, 2e7f, none, 0.5f, false, 2e7f},
      {"NaN is never blended", NAN, 2.0f, none, 0.5f, false, 2.0f},
      {"a tiny denormal is never blended", 1e-35f, 1.0f, none, 0.5f, false, 1.0f},
  };
  const blend_opts o = defaults();
  for (const elem_case &k : cases) {
    const float c = k.c;
    blend_counts n{};
    float out = -99;
    blend_elements(&k.a, &k.b, std::isnan(c) ? nullptr : &c, 1, 4, k.t, k.fragment, false, o, nullptr, &out, &n);
    EXPECT_NEAR(out, k.want, 1e-5f) << k.what;
  }
}

TEST(InterpBlend, FragmentBufferSwitchingOnTakesTheCurrentValues) {
  const blend_opts o = defaults();
  const float a[4] = {1.5f, 2.5f, 0, 4.5f}, b[4] = {3.5f, 4.5f, 5.5f, 6.5f};
  float out[4];
  blend_counts n{};
  blend_elements(a, b, nullptr, 4, 16, 0.5f, true, false, o, nullptr, out, &n);
  for (int i = 0; i < 4; i++) EXPECT_EQ(out[i], b[i]) << i;
  EXPECT_EQ(n.lists_switched, 1u);
  // The same values in a vertex-stage buffer move linearly.
  blend_elements(a, b, nullptr, 4, 16, 0.5f, false, false, o, nullptr, out, &n);
  EXPECT_FLOAT_EQ(out[0], 2.5f);
  EXPECT_FLOAT_EQ(out[2], 2.75f);
}

TEST(InterpBlend, JumpedElementsSnapOnlyWithPerElementSnapping) {
  blend_opts o = defaults();
  const float a[2] = {0.5f, 1.5f}, b[2] = {100.5f, 2.5f};
  float out[2];
  blend_counts n{};
  o.snap_elem = true;
  blend_elements(a, b, nullptr, 2, 8, 0.5f, false, true, o, nullptr, out, &n);
  EXPECT_EQ(out[0], 100.5f);
  EXPECT_FLOAT_EQ(out[1], 2.0f);
  o.snap_elem = false;
  blend_elements(a, b, nullptr, 2, 8, 0.5f, false, true, o, nullptr, out, &n);
  EXPECT_FLOAT_EQ(out[0], 50.5f);
}

// A 3x4 block: rotation about z by `deg`, uniform scale, translation.
void block(float deg, float scale, float tx, float ty, float *out) {
  const float r = float(deg * M_PI / 180.0);
  const float m[12] = {scale * cosf(r), -scale * sinf(r), 0, tx, scale * sinf(r), scale * cosf(r), 0, ty,
                       0, 0, scale, 0};
  memcpy(out, m, sizeof m);
}

float angle_of(const float *blk) { return float(atan2(blk[4], blk[0]) * 180.0 / M_PI); }

TEST(InterpBlend, RigidTransformsTurnInsteadOfShrinking) {
  const blend_opts o = defaults();
  // The translation moves from (tx_a, ty_a) to (tx_b, ty_b); without a turn
  // there is no pivot and it moves along the line, t of the way (checked
  // away from t = 0.5, where t and 1 - t agree).
  struct row {
    const char *what;
    float deg_a, deg_b, scale_a, scale_b, t, want_deg, want_scale;
    float tx_a, ty_a, tx_b, ty_b, want_tx, want_ty;
  } rows[] = {
      {"a quarter turn half-way is 45 degrees", 0, 90, 1, 1, 0.5f, 45, 1, 0, 0, 0, 0, 0, 0},
      {"a quarter turn a third of the way", 0, 90, 1, 1, 1.0f / 3, 30, 1, 0, 0, 0, 0, 0, 0},
      {"turn and growth together", 10, 50, 1, 3, 0.5f, 30, 2, 0, 0, 0, 0, 0, 0},
      {"growth and a slide a quarter of the way", 20, 20, 1, 3, 0.25f, 20, 1.5f, 0, 0, 8, 4, 2, 1},
  };
  for (const row &k : rows) {
    float a[12], b[12], out[12];
    block(k.deg_a, k.scale_a, k.tx_a, k.ty_a, a);
    block(k.deg_b, k.scale_b, k.tx_b, k.ty_b, b);
    rot_plan p{};
    ASSERT_TRUE(rot_plan_block(a, b, nullptr, 0.02f, o, &p)) << k.what;
    EXPECT_EQ(p.mode, ROT_TURN) << k.what;
    if (k.deg_a == k.deg_b) EXPECT_EQ(p.has_pivot, 0) << k.what;
    rot_apply(p, a, b, k.t, out);
    EXPECT_NEAR(angle_of(out), k.want_deg, 0.01f) << k.what;
    EXPECT_NEAR(hypotf(out[0], out[4]), k.want_scale, 1e-4f) << k.what;
    EXPECT_NEAR(out[3], k.want_tx, 1e-4f) << k.what;
    EXPECT_NEAR(out[7], k.want_ty, 1e-4f) << k.what;
  }
}

TEST(InterpBlend, SwingAroundAPivotFollowsTheArc) {
  // A point 10 units from the origin turned by 90 degrees about it: half-way
  // the translation lies on the circle, not on the chord.
  const blend_opts o = defaults();
  float a[12], b[12], out[12];
  block(0, 1, 10, 0, a);
  block(90, 1, 0, 10, b);
  rot_plan p{};
  ASSERT_TRUE(rot_plan_block(a, b, nullptr, 0.35f, o, &p));
  ASSERT_EQ(p.has_pivot, 1);
  rot_apply(p, a, b, 0.5f, out);
  EXPECT_NEAR(hypotf(out[3], out[7]), 10.0f, 1e-3f);
  EXPECT_NEAR(out[3], out[7], 1e-3f);
  // t = 0 and t = 1 give the two blocks back.
  rot_apply(p, a, b, 0.0f, out);
  for (int i = 0; i < 12; i++) EXPECT_NEAR(out[i], a[i], 1e-4f) << i;
  rot_apply(p, a, b, 1.0f, out);
  for (int i = 0; i < 12; i++) EXPECT_NEAR(out[i], b[i], 1e-4f) << i;
}

TEST(InterpBlend, BlocksThatSwitchKeepOrAreNotTransforms) {
  const blend_opts o = defaults();
  float a[12], b[12], c[12], out[12];
  rot_plan p{};
  // Turned by 120 degrees, beyond the 100-degree switch angle: the previous
  // block before half time, the current one from it.
  block(0, 1, 0, 0, a);
  block(120, 1, 0, 0, b);
  ASSERT_TRUE(rot_plan_block(a, b, nullptr, 0.02f, o, &p));
  EXPECT_EQ(p.mode, ROT_SWITCH);
  rot_apply(p, a, b, 0.25f, out);
  EXPECT_EQ(memcmp(out, a, 48), 0);
  rot_apply(p, a, b, 0.5f, out);
  EXPECT_EQ(memcmp(out, b, 48), 0);
  // The 3x3 part equal to the frame before's: the current block as it is.
  block(30, 1, 0, 0, b);
  block(30, 1, 5, 5, c);
  ASSERT_TRUE(rot_plan_block(a, b, c, 0.02f, o, &p));
  EXPECT_EQ(p.mode, ROT_KEEP);
  // A sheared or flattened block is no rigid transform.
  float shear[12] = {1, 0.5f, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
  EXPECT_FALSE(rot_plan_block(a, shear, nullptr, 0.02f, o, &p));
  float flat[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  float r[9], s[9];
  EXPECT_FALSE(rot_split(flat, 0.02f, r, s));
  float mirrored[12] = {-1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
  EXPECT_FALSE(rot_split(mirrored, 0.02f, r, s));
}

TEST(InterpBlend, QuaternionsOfKnownRotations) {
  struct row {
    float r[9];
    float q[4];
  } rows[] = {
      {{1, 0, 0, 0, 1, 0, 0, 0, 1}, {1, 0, 0, 0}},
      {{0, -1, 0, 1, 0, 0, 0, 0, 1}, {float(M_SQRT1_2), 0, 0, float(M_SQRT1_2)}},
      {{1, 0, 0, 0, -1, 0, 0, 0, -1}, {0, 1, 0, 0}},  // half turn about x: trace negative
      {{-1, 0, 0, 0, 1, 0, 0, 0, -1}, {0, 0, 1, 0}},
  };
  for (const row &k : rows) {
    float q[4];
    rot_to_quat(k.r, q);
    for (int i = 0; i < 4; i++) EXPECT_NEAR(std::fabs(q[i]), std::fabs(k.q[i]), 1e-6f) << i;
  }
}

}  // namespace
