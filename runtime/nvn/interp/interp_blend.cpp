// Uniform blending (see interp_blend.h).
#include "nvn/interp/interp_blend.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "nvn/interp/interp_frame.h"
#include "nvn/interp/interp_match.h"
#include "platform/plat_clock.h"
#include "platform/rt_log.h"

// Blends the current frame's paired uniform buffers for one fraction t into a single growing byte
// buffer. interp_prepare walks the frame's bindings; a buffer that needs a copy has its 3x4 blocks
// planned and applied as rotations first, then blend_elements fills the floats those blocks left
// unmarked, and the binding's `blended` field gets the copy's offset. Plans and unchanged flags
// are made at the first call for a frame and read again by later calls with another t, so the
// options must not change in between. interp_set_can_blend must allow the frame first, and
// interp_blend_bytes must be asked again after each interp_prepare, because the buffer can move.
RT_LOG_DEFINE(togglelog, "[interp-toggle] ");
RT_LOG_DEFINE(rulelog, "[interp-rule] ");
RT_LOG_DEFINE(onofflog, "[interp-onoff] ");

namespace {

// Only the exact text "0" turns a setting off; unset, empty or other text leaves it on.
bool env_off(const char *name) {
  const char *v = getenv(name);
  return v && strcmp(v, "0") == 0;
}

blend_opts read_env(void) {
  blend_opts o{};
  const char *snap = getenv("CORVHOST_INTERP_SNAP");
  o.snap_elem = snap && strcmp(snap, "elem") == 0;
  o.reuse = !env_off("CORVHOST_INTERP_REUSE");
  o.toggle = !env_off("CORVHOST_INTERP_TOGGLE");
  o.rot = !env_off("CORVHOST_INTERP_ROT");
  o.halfway = !env_off("CORVHOST_INTERP_HALFWAY");
  o.zero_switch = !env_off("CORVHOST_INTERP_ZERO_SWITCH");
  const char *deg = getenv("CORVHOST_INTERP_ROT_SWITCH");
  const double d = deg && *deg ? atof(deg) : 100.0;
  // The dot product of two unit quaternions is the cosine of half the turn between them, so the
  // angle is halved here: the default of 100 degrees gives cos(50 degrees), about 0.643.
  o.cos_switch = float(cos(d * M_PI / 360.0));
  const char *cut = getenv("CORVHOST_INTERP_CUT");
  o.cut = cut && *cut ? float(atof(cut)) : 4.0f;
  return o;
}

// Held as a pointer, not copied: the options given must outlive their use, until they are replaced
// or set back to null.
const blend_opts *test_opts = nullptr;

// The diagnostic logs' switches (read once), and their lines a second.
struct blend_logs {
  bool toggles = false, onoff = false;
  // First frame-end count for the rule log, 0 for none. blend_elements logs five frames from it,
  // so 100 covers frames 100 to 104.
  uint64_t rules_from = 0;
};
const blend_logs &logs(void) {
  static const blend_logs l = [] {
    blend_logs s;
    const char *v = getenv("CORVHOST_INTERP_LOG_TOGGLES");
    s.toggles = v && atoi(v) != 0;
    v = getenv("CORVHOST_INTERP_LOG_ONOFF");
    s.onoff = v && atoi(v) != 0;
    v = getenv("CORVHOST_INTERP_LOG_RULES");
    s.rules_from = v && *v ? strtoull(v, nullptr, 10) : 0;
    return s;
  }();
  return l;
}
struct line_budget {
  uint64_t second = 0;
  int lines = 0;
};
line_budget toggle_budget, onoff_budget;
// True for the first 400 calls in each second of the clock. Each of the two logs that ask has a
// budget of its own, so a flood in one does not silence the other.
bool per_second(line_budget &b) {
  const uint64_t s = plat_now_ns() / 1000000000ull;
  if (s != b.second) {
    b.second = s;
    b.lines = 0;
  }
  return b.lines++ < 400;
}

bool whole(float x) { return std::isfinite(x) && x == std::trunc(x); }

float det3(const double m[9]) {
  return float(m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
               m[2] * (m[3] * m[7] - m[4] * m[6]));
}

void quat_to_rot(const double q[4], double r[9]) {
  const double w = q[0], x = q[1], y = q[2], z = q[3];
  r[0] = 1 - 2 * (y * y + z * z);
  r[1] = 2 * (x * y - w * z);
  r[2] = 2 * (x * z + w * y);
  r[3] = 2 * (x * y + w * z);
  r[4] = 1 - 2 * (x * x + z * z);
  r[5] = 2 * (y * z - w * x);
  r[6] = 2 * (x * z - w * y);
  r[7] = 2 * (y * z + w * x);
  r[8] = 1 - 2 * (x * x + y * y);
}

// Divides by the largest component it can find, to stay away from a division by nearly zero. A
// half turn about x has the diagonal 1, -1, -1 and trace -1, so w is 0; the second branch then
// takes s = 4 and gives (0, 1, 0, 0).
void quat_of(const double r[9], double q[4]) {
  const double tr = r[0] + r[4] + r[8];
  if (tr > 0) {
    const double s = sqrt(tr + 1.0) * 2;
    q[0] = 0.25 * s;
    q[1] = (r[7] - r[5]) / s;
    q[2] = (r[2] - r[6]) / s;
    q[3] = (r[3] - r[1]) / s;
  } else if (r[0] > r[4] && r[0] > r[8]) {
    const double s = sqrt(1.0 + r[0] - r[4] - r[8]) * 2;
    q[0] = (r[7] - r[5]) / s;
    q[1] = 0.25 * s;
    q[2] = (r[1] + r[3]) / s;
    q[3] = (r[2] + r[6]) / s;
  } else if (r[4] > r[8]) {
    const double s = sqrt(1.0 + r[4] - r[0] - r[8]) * 2;
    q[0] = (r[2] - r[6]) / s;
    q[1] = (r[1] + r[3]) / s;
    q[2] = 0.25 * s;
    q[3] = (r[5] + r[7]) / s;
  } else {
    const double s = sqrt(1.0 + r[8] - r[0] - r[4]) * 2;
    q[0] = (r[3] - r[1]) / s;
    q[1] = (r[2] + r[6]) / s;
    q[2] = (r[5] + r[7]) / s;
    q[3] = 0.25 * s;
  }
  const double n = sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  if (n > 0)
    for (int i = 0; i < 4; i++) q[i] /= n;
}

void part3(const float *block, double m[9]) {
  for (int i = 0; i < 3; i++)
    for (int j = 0; j < 3; j++) m[3 * i + j] = block[4 * i + j];
}

// Blend state of the current frame.
bool can_blend = false;
// Made at the first blended frame: sized at the process's start, its 4 MB
// were written (each page faulted in) before the window was even opened.
std::vector<uint8_t> blend_buf;
// Bytes taken in blend_buf by the current call. It grows in multiples of 16, so each copy starts
// at a 16-byte offset.
uint64_t blend_used = 0;
std::vector<rot_plan> plans;
// One flag per float of the buffer in hand, set where a rotation block has already written the
// result.
std::vector<uint8_t> done;
// Serial of the frame that `plans` belongs to. It starts at all ones so that the first frame
// counts as new.
uint64_t plans_serial = ~0ull;
blend_counts counts{};

// Makes room for n bytes but does not take them: the caller moves blend_used on itself. Growing
// may move the buffer, so the result is an offset, not a pointer.
uint64_t reserve(uint64_t n) {
  if (blend_used + n > blend_buf.size()) {
    size_t cap = blend_buf.empty() ? size_t(4u << 20) : blend_buf.size();
    while (cap < blend_used + n) cap *= 2;
    blend_buf.resize(cap);
  }
  return blend_used;
}

}  // namespace

const blend_opts &blend_options(void) {
  static const blend_opts from_env = read_env();
  return test_opts ? *test_opts : from_env;
}

void blend_set_options_for_test(const blend_opts *opts) { test_opts = opts; }

// Keeps non-float data out of the arithmetic: the integer 5 read as a float is about 7e-45 and -1
// is a NaN, so both fail and the current frame's bits are taken unblended.
bool interp_valid(float x) {
  const float a = std::fabs(x);
  return std::isfinite(x) && a <= 1000000.0f && (x == 0.0f || a >= 1e-30f);
}

// Finds r and s with block = r * s. The outputs are written only on success, and a mirrored,
// nearly flat or too strongly sheared block is refused.
bool rot_split(const float block[12], float tolerance, float r_out[9], float s_out[9]) {
  double m[9];
  part3(block, m);
  double sq = 0;
  for (double v : m) sq += v * v;
  const double det = det3(m);
  // Compares the volume with that of a uniform scale of the same overall size: a scale of 2 gives
  // sq = 12 and det = 8 against 0.001 * 8. A mirror has a negative determinant, and an all-zero
  // block fails because 0 > 0 is false.
  if (!std::isfinite(det) || !(det > 0.001 * pow(sq / 3.0, 1.5))) return false;
  double col[3][3], len[3];
  for (int j = 0; j < 3; j++) {
    for (int i = 0; i < 3; i++) col[j][i] = m[3 * i + j];
    len[j] = sqrt(col[j][0] * col[j][0] + col[j][1] * col[j][1] + col[j][2] * col[j][2]);
  }
  // Columns at right angles need no iteration: their lengths are the stretch and the unit columns
  // are the rotation.
  bool orthogonal = true;
  for (int a = 0; a < 3 && orthogonal; a++)
    for (int b = a + 1; b < 3; b++) {
      const double dot = col[a][0] * col[b][0] + col[a][1] * col[b][1] + col[a][2] * col[b][2];
      if (std::fabs(dot / (len[a] * len[b])) >= 1e-5) orthogonal = false;
    }
  double r[9], s[9];
  if (orthogonal) {
    for (int i = 0; i < 3; i++)
      for (int j = 0; j < 3; j++) {
        r[3 * i + j] = m[3 * i + j] / len[j];
        s[3 * i + j] = i == j ? len[j] : 0.0;
      }
  } else {
    memcpy(r, m, sizeof r);
    // Polar decomposition by Newton's method: averaging the matrix with its inverse transpose
    // drives it towards the nearest rotation. It stops once no element moves by 1e-7, or after 30
    // rounds.
    for (int it = 0; it < 30; it++) {
      // (R^-1)^T is the cofactor matrix over the determinant.
      const double d = det3(r);
      if (d == 0 || !std::isfinite(d)) return false;
      double cof[9];
      cof[0] = r[4] * r[8] - r[5] * r[7];
      cof[1] = r[5] * r[6] - r[3] * r[8];
      cof[2] = r[3] * r[7] - r[4] * r[6];
      cof[3] = r[2] * r[7] - r[1] * r[8];
      cof[4] = r[0] * r[8] - r[2] * r[6];
      cof[5] = r[1] * r[6] - r[0] * r[7];
      cof[6] = r[1] * r[5] - r[2] * r[4];
      cof[7] = r[2] * r[3] - r[0] * r[5];
      cof[8] = r[0] * r[4] - r[1] * r[3];
      double change = 0;
      for (int k = 0; k < 9; k++) {
        const double n = (r[k] + cof[k] / d) / 2;
        change = std::fmax(change, std::fabs(n - r[k]));
        r[k] = n;
      }
      if (change < 1e-7) break;
    }
    for (int i = 0; i < 3; i++)
      for (int j = 0; j < 3; j++) {
        double v = 0;
        // With r orthogonal, r transposed times the block leaves the stretch, including any shear
        // in its off-diagonal elements.
        for (int k = 0; k < 3; k++) v += r[3 * k + i] * m[3 * k + j];
        s[3 * i + j] = v;
      }
  }
  double dmax = 0, off = 0;
  for (int i = 0; i < 3; i++) {
    if (!(s[4 * i] > 0)) return false;
    dmax = std::fmax(dmax, s[4 * i]);
    for (int j = 0; j < 3; j++)
      if (i != j) off = std::fmax(off, std::fabs(s[3 * i + j]));
  }
  // Shear is measured against the largest stretch: with a diagonal maximum of 2 and a tolerance of
  // 0.02, an off-diagonal element of up to 0.04 passes. Written this way round, a NaN tolerance or
  // maximum fails too.
  if (!(tolerance * dmax >= off)) return false;
  for (int k = 0; k < 9; k++) {
    r_out[k] = float(r[k]);
    s_out[k] = float(s[k]);
  }
  return true;
}

void rot_to_quat(const float r[9], float q[4]) {
  double rd[9], qd[4];
  for (int k = 0; k < 9; k++) rd[k] = r[k];
  quat_of(rd, qd);
  for (int k = 0; k < 4; k++) q[k] = float(qd[k]);
}

// On false the plan may be partly filled and must be dropped; the caller then leaves those
// elements to blend_elements. Identical blocks also return false, as there is no motion to plan.
bool rot_plan_block(const float *a, const float *b, const float *c, float tolerance, const blend_opts &o,
                    rot_plan *p) {
  if (memcmp(a, b, 48) == 0) return false;
  for (int k = 0; k < 12; k++)
    if (!interp_valid(a[k]) || !interp_valid(b[k])) return false;
  float r_cur[9];
  if (!rot_split(a, tolerance, p->r_prev, p->s_prev) || !rot_split(b, tolerance, r_cur, p->s_cur)) return false;
  p->has_pivot = 0;
  bool keep = c != nullptr;
  for (int i = 0; i < 3 && keep; i++)
    for (int j = 0; j < 3; j++)
      if (c[4 * i + j] != b[4 * i + j]) keep = false;
  if (keep) {
    p->mode = ROT_KEEP;
    return true;
  }
  rot_to_quat(p->r_prev, p->q_prev);
  rot_to_quat(r_cur, p->q_cur);
  float dot = 0;
  for (int k = 0; k < 4; k++) dot += p->q_prev[k] * p->q_cur[k];
  // q and -q are the same rotation. Flipping one when the dot product is negative makes the blend
  // take the short way round.
  if (dot < 0) {
    for (float &v : p->q_cur) v = -v;
    dot = -dot;
  }
  p->dot = dot;
  // With the default threshold of about 0.643, a turn of 120 degrees has a dot product of 0.5 and
  // switches, while one of 90 degrees has 0.707 and is interpolated.
  if (dot < o.cos_switch) {
    p->mode = ROT_SWITCH;
    return true;
  }
  p->mode = ROT_TURN;
  // The pivot: the point that the turn from the previous block to the
  // current one leaves in place, so that a thing swinging round a point
  // moves on its arc rather than along the chord.
  double rp[9], rc[9], rel[9], qr[4];
  for (int k = 0; k < 9; k++) {
    rp[k] = p->r_prev[k];
    rc[k] = r_cur[k];
  }
  for (int i = 0; i < 3; i++)
    for (int j = 0; j < 3; j++) {
      double v = 0;
      for (int k = 0; k < 3; k++) v += rc[3 * i + k] * rp[3 * j + k];
      rel[3 * i + j] = v;
    }
  quat_of(rel, qr);
  if (qr[0] < 0)
    for (double &v : qr) v = -v;
  const double vlen = sqrt(qr[1] * qr[1] + qr[2] * qr[2] + qr[3] * qr[3]);
  const double theta = 2 * atan2(vlen, qr[0]);
  // A turn this small has no well-defined axis. The plan stays valid without a pivot, and
  // rot_apply moves the translation in a straight line.
  if (theta <= 0.001) return true;
  const double n[3] = {qr[1] / vlen, qr[2] / vlen, qr[3] / vlen};
  const double tp[3] = {a[3], a[7], a[11]}, tc[3] = {b[3], b[7], b[11]};
  double T[3];
  // T is the translation left after the turn about the origin. It splits into a slide d along the
  // axis and a part u across it, and the pivot solves c - rel * c = u. For a quarter turn about z
  // with u = (1, 0, 0), cot is 1 and c = (0.5, 0.5, 0), which turns to (-0.5, 0.5, 0): the
  // difference is u.
  for (int i = 0; i < 3; i++) T[i] = tc[i] - (rel[3 * i] * tp[0] + rel[3 * i + 1] * tp[1] + rel[3 * i + 2] * tp[2]);
  const double d = n[0] * T[0] + n[1] * T[1] + n[2] * T[2];
  const double u[3] = {T[0] - d * n[0], T[1] - d * n[1], T[2] - d * n[2]};
  const double nxu[3] = {n[1] * u[2] - n[2] * u[1], n[2] * u[0] - n[0] * u[2], n[0] * u[1] - n[1] * u[0]};
  const double cot = 1.0 / tan(theta / 2);
  double cpt[3], clen = 0;
  for (int i = 0; i < 3; i++) {
    cpt[i] = 0.5 * (u[i] + cot * nxu[i]);
    clen += cpt[i] * cpt[i];
  }
  clen = sqrt(clen);
  const double lp = sqrt(tp[0] * tp[0] + tp[1] * tp[1] + tp[2] * tp[2]);
  const double lc = sqrt(tc[0] * tc[0] + tc[1] * tc[1] + tc[2] * tc[2]);
  // A pivot very far off means an almost straight path, where the large numbers would cost
  // precision, so the straight-line translation is used instead.
  if (!(clen < 100 * (lp + lc + 1))) return true;
  p->has_pivot = 1;
  for (int i = 0; i < 3; i++) {
    p->pivot[i] = cpt[i];
    p->axis[i] = n[i];
  }
  p->slide = d;
  return true;
}

// Rebuilds the block as rotation(t) * stretch(t) with its translation in the fourth column. Both
// inputs are needed, because the plan does not hold the translations.
void rot_apply(const rot_plan &p, const float *a, const float *b, float t, float *out) {
  if (p.mode == ROT_KEEP || (p.mode == ROT_SWITCH && t >= 0.5f)) {
    memcpy(out, b, 48);
    return;
  }
  if (p.mode == ROT_SWITCH) {
    memcpy(out, a, 48);
    return;
  }
  double wa, wb;
  // Spherical interpolation divides by sin(th), which nears zero for close rotations. From 0.9995
  // up, plain linear weights are used and the normalisation below restores unit length.
  if (p.dot < 0.9995f) {
    const double th = acos(double(p.dot));
    wa = sin((1 - t) * th) / sin(th);
    wb = sin(t * th) / sin(th);
  } else {
    wa = 1 - t;
    wb = t;
  }
  double q[4], n = 0;
  for (int k = 0; k < 4; k++) {
    q[k] = wa * p.q_prev[k] + wb * p.q_cur[k];
    n += q[k] * q[k];
  }
  n = sqrt(n);
  for (double &v : q) v /= n;
  double r[9];
  quat_to_rot(q, r);
  double s[9];
  for (int k = 0; k < 9; k++) s[k] = p.s_prev[k] + (double(p.s_cur[k]) - p.s_prev[k]) * t;
  for (int i = 0; i < 3; i++)
    for (int j = 0; j < 3; j++) {
      double v = 0;
      for (int k = 0; k < 3; k++) v += r[3 * i + k] * s[3 * k + j];
      out[4 * i + j] = float(v);
    }
  const double tp[3] = {a[3], a[7], a[11]}, tc[3] = {b[3], b[7], b[11]};
  if (p.has_pivot) {
    // R(t) R_prev^T (t_prev - c) + c + t d n
    double rel[3];
    double w[3] = {tp[0] - p.pivot[0], tp[1] - p.pivot[1], tp[2] - p.pivot[2]};
    // Takes the previous offset from the pivot back into the unrotated frame, so that the rotation
    // at t carries it along the arc. At t = 0 this gives the previous translation and at t = 1 the
    // current one, up to rounding.
    for (int i = 0; i < 3; i++) rel[i] = p.r_prev[i] * w[0] + p.r_prev[3 + i] * w[1] + p.r_prev[6 + i] * w[2];
    for (int i = 0; i < 3; i++)
      out[4 * i + 3] = float(r[3 * i] * rel[0] + r[3 * i + 1] * rel[1] + r[3 * i + 2] * rel[2] + p.pivot[i] +
                             t * p.slide * p.axis[i]);
  } else {
    for (int i = 0; i < 3; i++) out[4 * i + 3] = float(tp[i] + (tc[i] - tp[i]) * t);
  }
}

// The rules are tried in order and the first that matches writes the element, so the order
// decides: flip-backs, invalid values, snaps, whole numbers, wraps, discontinuities, then linear.
// Without c, the flip-back, wrap and discontinuity rules cannot apply.
void blend_elements(const float *a, const float *b, const float *c, uint32_t n, uint32_t bytes, float t,
                    bool fragment, bool jumped, const blend_opts &o, const uint8_t *done_flags, float *out,
                    blend_counts *k, const blend_where *w) {
  const blend_logs &lg = logs();
  const bool rules = w && lg.rules_from && w->frame >= lg.rules_from && w->frame < lg.rules_from + 5;
  auto rule = [&](const char *name, uint32_t i, float result) {
    if (rules)
      rulelog("f%llu %s cb %u stage %d slot %d elem %u: %g, %g -> %g\n", (unsigned long long)w->frame, name,
              w->binding, w->kind, w->slot, i, c ? double(c[i]) : NAN, double(a[i]), double(result));
  };
  // A value that left and came back, such as 1, 0, 1 over three frames. Blending would show 0.5,
  // which no frame had, so the current value is used for every t.
  auto toggle = [&](uint32_t i) { return o.toggle && c && c[i] == b[i] && a[i] != b[i]; };
  // One element going to or from zero is enough to move all unmarked elements to the current frame
  // together, so that the buffer never mixes an off state with an on state. A flip-back counts
  // only in buffers of 2048 bytes or more.
  if (o.zero_switch && fragment) {
    bool switches = false;
    for (uint32_t i = 0; i < n && !switches; i++) {
      if (done_flags && done_flags[i]) continue;
      const bool tg = toggle(i);
      if (tg && bytes > 2047) switches = true;
      const bool one_zero = (a[i] == 0.0f) != (b[i] == 0.0f);
      if (one_zero && std::fmax(std::fabs(a[i]), std::fabs(b[i])) > 1e-6f && !tg) switches = true;
    }
    if (switches) {
      for (uint32_t i = 0; i < n; i++)
        if (!done_flags || !done_flags[i]) out[i] = b[i];
      k->lists_switched++;
      return;
    }
  }
  const bool half = o.halfway;
  for (uint32_t i = 0; i < n; i++) {
    if (done_flags && done_flags[i]) continue;
    const float av = a[i], bv = b[i], d = bv - av;
    const float big = std::fmax(std::fabs(av), std::fabs(bv));
    if (toggle(i)) {
      out[i] = bv;
      k->toggles++;
      if (w && lg.toggles && per_second(toggle_budget))
        togglelog("f%llu t %.2f cb %u stage %d slot %d size %u addr %llx elem %u: %g, %g, %g\n",
                  (unsigned long long)w->frame, double(t), w->binding, w->kind, w->slot, w->size,
                  (unsigned long long)w->address, i, double(c[i]), double(av), double(bv));
      continue;
    }
    if (!interp_valid(av) || !interp_valid(bv)) {
      out[i] = bv;
      continue;
    }
    // The threshold grows with the value: with a cut of 4, a move from 100 to 110 exceeds 4 + 5.5
    // and snaps, while 100 to 109 stays under 9.45 and goes on to the later rules.
    if (jumped && o.snap_elem && std::fabs(d) > o.cut + 0.05f * big) {
      out[i] = bv;
      continue;
    }
    const float *cv = c ? &c[i] : nullptr;
    // Whole numbers that step unevenly are treated as counts or indices and get no fractions. An
    // even run such as 10, 20, 30 has av - cv equal to d and is left to blend as motion.
    if (whole(av) && whole(bv) && std::fabs(d) >= 1.0f && (!cv || (whole(*cv) && av - *cv != d))) {
      out[i] = t < 0.5f && half ? av : bv;
      k->whole++;
      rule("whole-number", i, bv);
      continue;
    }
    // A value that runs past the end of its range and restarts. For 0.88, 0.95, 0.02, d is -0.93,
    // r is -1 and e is 0.07, which matches the previous step, so at t = 0.5 the result is 0.985
    // and not the 0.485 of a straight blend.
    if (cv && std::fabs(av) < 1 && std::fabs(bv) < 1 && std::fabs(d) >= 0.9f && !whole(av) && !whole(bv)) {
      const float r = std::nearbyint(d);
      const float e = d - r;
      if (r != 0 && e != 0 && std::fabs(e) < 0.5f && std::fabs(av - *cv - e) <= 0.1f * std::fabs(e) + 1e-5f) {
        out[i] = av + e * t;
        k->wraps++;
        rule("wrap", i, bv);
        continue;
      }
    }
    // A large change out of a calm history: 1.0, 1.1, 5.0 has d = 3.9, more than half of 5 and
    // more than 8 times the earlier step of 0.1. The small constant keeps noise after a still
    // value from counting.
    if (cv && std::fabs(d) > 0.5f * big && std::fabs(d) > 8 * std::fabs(av - *cv) + 1e-4f) {
      out[i] = t < 0.5f && half ? av : bv;
      k->discontinuities++;
      rule("discontinuity", i, bv);
      continue;
    }
    out[i] = av + d * t;
  }
  if (w && lg.onoff && bytes >= 4096) {
    for (uint32_t i = 0; i < n; i++) {
      if ((done_flags && done_flags[i]) || (a[i] == 0.0f) == (b[i] == 0.0f) || out[i] == b[i]) continue;
      if (!per_second(onoff_budget)) break;
      onofflog("f%llu t %.2f cb %u stage %d slot %d addr %llx elem %u: %g, %g, %g -> %g\n",
               (unsigned long long)w->frame, double(t), w->binding, w->kind, w->slot, (unsigned long long)w->address,
               i, c ? double(c[i]) : NAN, double(a[i]), double(b[i]), double(out[i]));
    }
  }
}

void interp_set_can_blend(bool can) { can_blend = can; }

const uint8_t *interp_blend_bytes(void) { return blend_buf.data(); }

// Runs once per in-between. Offsets from the previous call are lost, as filling starts again from
// the front of the buffer.
bool interp_prepare(float t) {
  if (!can_blend) return false;
  const uint64_t t0 = plat_now_ns();
  const blend_opts &o = blend_options();
  const bool first = plans_serial != interp_frame_serial();
  if (first) plans.clear();
  blend_used = 0;
  interp_frame *cur = interp_cur();
  const interp_frame *prev = interp_prev(), *prev2 = interp_prev2();
  for (uint32_t bi = 0; bi < cur->nbinds; bi++) {
    interp_bind_rec &b = cur->binds[bi];
    // Stays -1 for a binding without a copy, which covers unpaired buffers and, with reuse on,
    // unchanged and jumped ones.
    b.blended = -1;
    if (b.paired < 0) continue;
    // Twins wait for the second loop, when the binding they point at has its offset.
    if (o.reuse && b.unify >= 0) continue;
    const uint8_t *pa = prev->arena + b.paired, *pb = cur->arena + b.offset;
    const uint8_t *pc = b.paired2 >= 0 ? prev2->arena + b.paired2 : nullptr;
    if (first) b.unchanged = memcmp(pa, pb, b.blend_length) == 0;
    if (o.reuse) {
      if (b.unchanged || (b.jump && !o.snap_elem)) {
        counts.reused++;
        continue;
      }
    } else {
      b.unchanged = 0;
    }
    // The 16 extra bytes cover the rounding up of blend_used after the copy.
    const uint64_t at = reserve(uint64_t(b.size) + 16);
    uint8_t *dst = blend_buf.data() + at;
    // The blend buffer may have moved: take the copies' addresses after it grew.
    if (b.jump && !o.snap_elem) {
      memcpy(dst, pb, b.size);
    } else {
      const uint32_t n = b.blend_length / 4;
      const float *a = reinterpret_cast<const float *>(pa), *bb = reinterpret_cast<const float *>(pb);
      const float *c = reinterpret_cast<const float *>(pc);
      float *out = reinterpret_cast<float *>(dst);
      done.assign(n, 0);
      bool switch_all = false;
      if (o.rot && b.blend_length >= 48) {
        if (first) {
          const float tol = b.kind == IB_VS_UNIFORM && b.slot >= 2 ? 0.35f : 0.02f;
          b.plan_first = uint32_t(plans.size());
          b.switched = 0;
          // Blocks may start at any 16-byte row, so a failed try moves on by one row and a match
          // skips its three rows; blocks never overlap.
          for (uint32_t p = 0; p + 3 <= b.blend_length / 16;) {
            rot_plan plan{};
            if (!rot_plan_block(a + 4 * p, bb + 4 * p, c ? c + 4 * p : nullptr, tol, o, &plan)) {
              p++;
              continue;
            }
            plan.binding = bi;
            plan.row = p;
            if (plan.mode == ROT_SWITCH) b.switched = 1;
            plans.push_back(plan);
            p += 3;
          }
          b.plan_count = uint32_t(plans.size()) - b.plan_first;
        }
        for (uint32_t k = 0; k < b.plan_count; k++) {
          const rot_plan &plan = plans[b.plan_first + k];
          const uint32_t e = 4 * plan.row;
          rot_apply(plan, a + e, bb + e, t, out + e);
          memset(&done[e], 1, 12);
          counts.rot_blocks++;
          if (plan.mode == ROT_SWITCH) {
            counts.rot_switched++;
            switch_all = true;
          }
        }
      }
      const uint32_t blen4 = b.blend_length & ~3u;
      // If one block turns too far to interpolate, the entire blended range switches with it at
      // half time, replacing the blocks already written, so that its parts stay from one frame.
      if (switch_all) {
        memcpy(dst, t < 0.5f ? pa : pb, blen4);
      } else {
        const blend_where where{interp_frame_end_count(), bi, b.kind, b.slot, b.size, b.source};
        blend_elements(a, bb, c, n, b.size, t, b.kind == IB_FS_UNIFORM, b.jump != 0, o, done.data(), out, &counts,
                       &where);
      }
      // Bytes past the last whole float of the blended range come from the current frame.
      if (b.size > blen4) memcpy(dst + blen4, pb + blen4, b.size - blen4);
    }
    b.blended = int64_t(at);
    blend_used += (uint64_t(b.size) + 15) & ~15ull;
  }
  if (o.reuse) {
    for (uint32_t bi = 0; bi < cur->nbinds; bi++) {
      interp_bind_rec &b = cur->binds[bi];
      if (b.unify < 0 || b.paired < 0) continue;
      b.blended = cur->binds[b.unify].blended;
      counts.reused++;
    }
  }
  // Set only after the loop, so that `first` holds for all bindings of this call and is false for
  // the frame's next one.
  plans_serial = interp_frame_serial();
  counts.prep_ns += plat_now_ns() - t0;
  return true;
}

blend_counts interp_blend_counts_take(void) {
  const blend_counts c = counts;
  counts = blend_counts{};
  return c;
}
