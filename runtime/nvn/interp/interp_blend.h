// Uniform blending: for each in-between, a copy of every paired uniform
// buffer of the current frame blended for the fraction t between the
// previous frame (t = 0) and the current one (t = 1). Most values move
// linearly; rigid 3x4 transforms move as rotation, stretch and translation
// (around a pivot when the motion is a turn), and whole numbers, wrapping
// values, discontinuities, flip-backs and buffers that switch something on or
// off are not blended linearly at all.
//
// Render thread only.
#pragma once

#include <cstdint>

struct blend_opts {
  bool snap_elem;    // jumped buffers snap per element (else whole buffers)
  bool reuse;        // unchanged, jumped and twin buffers are not copied
  bool toggle;       // values flipping back to their value of two frames ago
  bool rot;          // rigid transforms as rotations
  bool halfway;      // whole numbers and discontinuities switch at half time
  bool zero_switch;  // fragment buffers that switch on or off take the current frame
  float cos_switch;  // cos(switch angle / 2): turns larger than it switch at half time
  float cut;         // the cut threshold
};
// The settings from the environment (read once).
const blend_opts &blend_options(void);
// For tests: replaces the settings (null: back to the environment's).
void blend_set_options_for_test(const blend_opts *opts);

// Finite, |x| <= 1e6, and 0 or at least 1e-30 in size.
bool interp_valid(float x);

// Splits the 3x3 part of a 3x4 block (three rows of four, the fourth element
// of each row the translation) into a rotation r and a stretch s (row-major).
bool rot_split(const float block[12], float tolerance, float r[9], float s[9]);
// Rotation matrix (row-major) to unit quaternion, w first.
void rot_to_quat(const float r[9], float q[4]);

struct rot_plan {
  uint32_t binding;
  uint32_t row;       // first 16-byte row of the block
  uint8_t mode;       // 1 keep current, 2 switch at half time, 3 interpolate
  uint8_t has_pivot;
  float q_prev[4], q_cur[4];
  float dot;
  float s_prev[9], s_cur[9];
  float r_prev[9];
  double pivot[3];
  double slide;
  double axis[3];
};
enum : uint8_t { ROT_KEEP = 1, ROT_SWITCH = 2, ROT_TURN = 3 };

// The plan of one block (a, b, c: the 12 elements of the previous, current
// and, when not null, the frame-before block). False when the block is not
// a rigid transform in both frames.
bool rot_plan_block(const float *a, const float *b, const float *c, float tolerance, const blend_opts &o,
                    rot_plan *plan);
// The block at t into `out` (12 elements).
void rot_apply(const rot_plan &plan, const float *a, const float *b, float t, float *out);

struct blend_counts {
  uint64_t toggles, whole, wraps, discontinuities, lists_switched, rot_blocks, rot_switched, reused;
  uint64_t prep_ns;
};

// The element rules over one buffer of n elements (c may be null): every
// element whose done flag is clear is written to `out`. `fragment` says the
// buffer is a fragment-stage one, `jumped` that it is marked as a jump, and
// `bytes` its size.
// `where` names the buffer for the diagnostic logs (null: none).
struct blend_where {
  uint64_t frame;  // frame-end counter
  uint32_t binding;
  int kind, slot;
  uint32_t size;
  uint64_t address;
};
void blend_elements(const float *a, const float *b, const float *c, uint32_t n, uint32_t bytes, float t,
                    bool fragment, bool jumped, const blend_opts &o, const uint8_t *done, float *out,
                    blend_counts *counts, const blend_where *where = nullptr);

// The frame end allows (or refuses) blending for the current frame.
void interp_set_can_blend(bool can);
// Fills the blend buffer for fraction t in (0, 1); false when the frame end
// did not allow blending.
bool interp_prepare(float t);
// The blend buffer (the `blended` offsets point into it).
const uint8_t *interp_blend_bytes(void);
// Taken and cleared by the summary log.
blend_counts interp_blend_counts_take(void);
