// Delay, reverb and I3DL2 reverb of the audio renderer's mixes.
#include "hle/audio/audren_fx.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "platform/rt_log.h"

// Turns an effect's parameter block into delay lengths and filter coefficients, and runs the
// resulting delay, reverb or I3DL2 network on blocks of samples. fx_entry_update picks an update
// function by type; that function allocates the lines and tunes them for a new effect, or only
// retunes them when the block has changed. The process functions work one sample at a time on the
// lines and states kept in the effect record. They don't check for null buffers, so they may run
// only while the type's flag, `initialised` or `reverb_init`, is set.
RT_LOG_DEFINE(fxlog, "[audren] ");

namespace {

// Constant tables, milliseconds unless noted.
const float rv_early_times[10] = {0, 3.5f, 2.8f, 3.9f, 2.7f, 13.4f, 7.9f, 8.4f, 9.9f, 12};
const float rv_early_gain[10] = {0.7f, 0.68f, 0.7f, 0.68f, 0.7f, 0.68f, 0.7f, 0.68f, 0.68f, 0.68f};
const float rv_pre_times[5] = {12.5f, 40, 50, 50, 0};
const float rv_fdn_times[5][4] = {{53.953247f, 79.192566f, 116.23877f, 130.6153f},
                                  {53.953247f, 79.192566f, 116.23877f, 170.6153f},
                                  {5, 10, 5, 10},
                                  {47.03f, 71, 103, 170},
                                  {53.953247f, 79.192566f, 116.23877f, 170.6153f}};
const float rv_decay_times[5][4] = {{7, 9, 13, 17}, {7, 9, 13, 17}, {1, 1, 1, 1}, {7, 7, 13, 9}, {7, 9, 13, 17}};
const float i3_fdn_min[4] = {5, 6, 13, 14};
const float i3_fdn_max[4] = {45.704f, 82.782f, 149.94f, 271.58f};
const float i3_decay_max1[4] = {17, 13, 9, 7};
const float i3_decay_max2[4] = {19, 11, 10, 6};
const float i3_early_gains[20] = {0.67096f, 0.61027f, 1,        0.3568f,  0.68361f, 0.65978f, 0.51939f,
                                  0.24712f, 0.45945f, 0.45021f, 0.64196f, 0.54879f, 0.92925f, 0.3827f,
                                  0.72867f, 0.69794f, 0.5464f,  0.24563f, 0.45214f, 0.44042f};
const float i3_tap_times[20] = {17.136f, 59.154f, 161.73001f, 390.19f, 425.26f, 455.41f,   689.74f,
                                745.91f, 833.84f, 859.5f,     0,       75.024f, 168.79f,   299.9f,
                                337.44f, 371.9f,  599.01f,    716.74f, 817.86f, 851.66003f};

// Channel maps, by channel count 1, 2, 4, 6 (index 0..3).
const int8_t NONE = -1;
const uint8_t rv_tap_count[4] = {10, 10, 10, 20};
// With six channels each tap appears twice, once for its own channel and once for channel 5. The
// ten-tap rows end in zeros that rv_tap_count keeps out of reach.
const uint8_t rv_tap_index[4][20] = {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
                                     {0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
                                     {0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
                                     {0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9}};
const uint8_t rv_tap_out[4][20] = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                                   {0, 0, 1, 1, 0, 1, 0, 0, 1, 1},
                                   {0, 0, 1, 1, 0, 1, 2, 2, 3, 3},
                                   {0, 5, 0, 5, 1, 5, 1, 5, 4, 5, 4, 5, 2, 5, 2, 5, 3, 5, 3, 5}};
const uint8_t rv_late_count[4] = {4, 4, 4, 6};
// Read together with rv_late_dst: in stereo, channel 0 gets late outputs 2 and 0, and channel 1
// gets 3 and 1. NONE marks channel 4 of six, which is fed by the `centre` line.
const int8_t rv_late_src[4][6] = {{0, 1, 2, 3}, {2, 0, 3, 1}, {0, 1, 2, 3}, {0, 1, 2, 3, NONE, 3}};
const uint8_t rv_late_dst[4][6] = {{0, 0, 0, 0}, {0, 0, 1, 1}, {0, 1, 2, 3}, {0, 1, 2, 3, 4, 5}};
const uint8_t i3_tap_out[4][20] = {{0},
                                   {0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1},
                                   {0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 1, 1, 1, 0, 0, 0, 0, 3, 3, 3},
                                   {4, 5, 0, 5, 0, 5, 1, 5, 1, 5, 1, 5, 1, 5, 2, 5, 2, 5, 2, 5}};
const int8_t CENTRE = -2;
const int8_t i3_late_src[4][6] = {{0}, {0, 1}, {0, 1, 2, 3}, {0, 1, 2, 3, CENTRE, 3}};
// The other lines that feed back into each channel. Rows past the channel count are zero, which
// means channel 0 and not NONE, so loops must stop at the channel count.
const int8_t delay_nb[4][6][2] = {{{NONE, NONE}},
                                  {{1, NONE}, {0, NONE}},
                                  {{1, 2}, {0, 3}, {0, 3}, {1, 2}},
                                  {{2, 4}, {2, 5}, {0, 1}, {NONE, NONE}, {0, 5}, {1, 4}}};

// 1, 2, 4, 6 -> 0..3; anything else -> -1.
int layout_index(uint32_t channels) {
  switch (channels) {
    case 1: return 0;
    case 2: return 1;
    case 4: return 2;
    case 6: return 3;
    default: return -1;
  }
}

uint16_t rd16(const uint8_t *p) {
  uint16_t v;
  memcpy(&v, p, 2);
  return v;
}
uint32_t rd32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
int32_t rds32(const uint8_t *p) { return int32_t(rd32(p)); }
float rdf(const uint8_t *p) {
  float v;
  memcpy(&v, p, 4);
  return v;
}
double q14(int32_t v) { return double(v) * (1.0 / 16384.0); }

// Tiny and non-finite values become 0 before they are stored.
float flush(double v) {
  if (!std::isfinite(v) || std::fabs(v) < 1e-20) return 0.0f;
  return float(v);
}
float finite_or_0(double v) { return std::isfinite(v) ? float(v) : 0.0f; }

// A length in samples: rounded half away from zero, 0 for negative or
// non-finite values, at most `cap`.
uint32_t samples(double x, uint32_t cap) {
  if (!(x > 0)) return 0;
  x = std::round(x);
  return x >= double(cap) ? cap : uint32_t(x);
}

// Replaces the buffer with a zeroed one, so the old pointer must be null or come from an earlier
// call. On failure the line is left with no buffer and a maximum of 0.
bool line_alloc(float **buf, uint32_t *max_out, uint32_t max) {
  free(*buf);
  *buf = static_cast<float *>(calloc(size_t(max) + 1, sizeof(float)));
  *max_out = *buf ? max : 0;
  return *buf != nullptr;
}

// Rewinds the line and makes its cycle one shorter than the delay. With a delay of 5, `end` is 4:
// writes go to positions 0 to 3, and line_read returns the value stored four writes earlier. Old
// samples stay in the buffer.
void line_setup(fx_line *l, uint32_t d) {
  l->delay = std::min(d, l->max);
  l->pos = 0;
  l->end = l->delay ? l->delay - 1 : 0;
}
float line_read(const fx_line *l) { return l->buf[l->pos]; }
// The write also advances the position, so line_read for the same sample has to come first.
void line_write(fx_line *l, double v) {
  l->buf[l->pos] = flush(v);
  if (++l->pos >= l->end) l->pos = 0;
}
// The value at a position relative to the line's start: wrapped once by the
// delay, 0 outside the buffer.
float line_at(const fx_line *l, int64_t idx) {
  if (idx < 0) idx += l->delay;
  if (idx < 0 || idx > int64_t(l->max)) return 0.0f;
  return l->buf[idx];
}

// Puts the write position d entries ahead of the read position in a ring of max + 1. With max 240,
// rpos 10 and d 240, wpos is 250 % 241 = 9, just behind the reader. A length above max is ignored
// and the old positions stay.
void rw_setup(fx_rwline *l, uint32_t d) {
  if (d > l->max) return;
  l->delay = d;
  l->wpos = uint32_t((uint64_t(l->rpos) + d) % (uint64_t(l->max) + 1));
}
float rw_read(const fx_rwline *l) { return l->buf[l->rpos]; }
void rw_write(fx_rwline *l, double v) { l->buf[l->wpos] = flush(v); }
// The value `back` samples behind the write position. The taps and the late
// delay are at most max + 1 behind, so the division is rarely needed.
float rw_back(const fx_rwline *l, uint64_t back) {
  const uint64_t len = uint64_t(l->max) + 1, w = l->wpos;
  if (back > len) back %= len;
  return l->buf[w >= back ? w - back : w + len - back];
}
// Reads and writes don't move an fx_rwline, so this has to run once per sample after all of them.
// Both positions move together, which preserves the delay.
void rw_tick(fx_rwline *l) {
  if (++l->rpos > l->max) l->rpos = 0;
  if (++l->wpos > l->max) l->wpos = 0;
}
bool rw_alloc(fx_rwline *l, uint32_t rate_khz, float ms) {
  if (!line_alloc(&l->buf, &l->max, samples(double(rate_khz) * ms, UINT32_MAX))) return false;
  l->rpos = 0;
  rw_setup(l, l->max);
  return true;
}
bool simple_alloc(fx_line *l, uint32_t rate_khz, float ms) {
  if (!line_alloc(&l->buf, &l->max, samples(double(rate_khz) * ms, UINT32_MAX))) return false;
  line_setup(l, l->max);
  return true;
}

// Channel count and maximum of a parameter block (at 0x0E and 0x0C).
bool layout_ok(const uint8_t *b, bool count_within_max) {
  const uint16_t max = rd16(b + 0x0C), count = rd16(b + 0x0E);
  if (layout_index(max) < 0 || layout_index(count) < 0) return false;
  return !count_within_max || count <= max;
}

// Keeps whole kilohertz only, so 44.1 becomes 44. Anything outside 1 to 192, NaN included, becomes
// 48.
uint32_t rate_khz_of(double khz) {
  const double t = std::trunc(khz);
  return t >= 1 && t <= 192 ? uint32_t(t) : 48;
}

// --- Delay ----------------------------------------------------------------

void delay_retune(fx_delay *d) {
  const uint8_t *b = d->block;
  const uint16_t channels = rd16(b + 0x0E);
  const uint32_t max_time = rd32(b + 0x10), time = rd32(b + 0x14);
  // applied_time is wider than the field, so the -1 set at initialisation equals no possible time
  // and forces the first setup. Skipping an unchanged time leaves the line positions alone when
  // only a gain has moved.
  if (int64_t(time) != d->applied_time) {
    const uint32_t len = samples(double(d->rate_khz) * std::min(time, max_time), UINT32_MAX);
    for (fx_line &l : d->line) line_setup(&l, len);
    d->applied_time = time;
  }
  const double fb = q14(rds32(b + 0x20)), spread = q14(rds32(b + 0x2C));
  // With four or six channels, a cross-fed line has two neighbours, so each gets half the cross
  // share. At feedback 0.5 and spread 0.25, the line keeps 0.75 * 0.5 * 0.98 = 0.3675 and each
  // neighbour adds 0.06125, 0.49 in total.
  const double k = channels == 4 || channels == 6 ? 0.5 : 1.0;
  d->in_gain = float(q14(rds32(b + 0x1C)));
  d->wet = float(q14(rds32(b + 0x24)));
  d->dry = float(q14(rds32(b + 0x28)));
  d->fb_self = float(fb);
  d->fb_self2 = float((1 - spread) * fb * 0.98);
  d->fb_cross = float(spread * fb * 0.98 * k);
  // Scaling by 0.95 keeps a setting of 1 from shutting out new input altogether. lp and lp_inv add
  // up to 1, so a steady signal keeps its level.
  d->lp = float(q14(rds32(b + 0x30)) * 0.95);
  d->lp_inv = 1.0f - d->lp;
}

void delay_update(audren_effect *e, const uint8_t *b, bool is_new) {
  fx_delay *d = &e->delay;
  const bool layout_changed = memcmp(b, d->block, 16) != 0;
  if (is_new || !e->initialised || layout_changed) {
    if (!layout_ok(b, true)) return;
    // Cleared before the allocations and set only at the end, so after a failed allocation the
    // effect counts as unusable and the next update tries again.
    e->initialised = 0;
    // This rate is hertz in Q14, so 786432000 gives 48. The reverb's field is kilohertz in Q14,
    // where 786432 gives the same.
    d->rate_khz = rate_khz_of(double(rds32(b + 0x18)) / 16384.0 / 1000.0);
    const uint32_t max_ms = std::min<uint32_t>(rd32(b + 0x10), 5000);
    for (fx_line &l : d->line)
      if (!line_alloc(&l.buf, &l.max, samples(double(d->rate_khz) * max_ms, UINT32_MAX))) return;
    for (fx_line &l : d->line) line_setup(&l, 0);
    memset(d->lp_state, 0, sizeof d->lp_state);
    d->applied_time = -1;
    memcpy(d->block, b, sizeof d->block);
    delay_retune(d);
    e->initialised = 1;
  } else if (memcmp(b, d->block, sizeof d->block) != 0) {
    memcpy(d->block, b, sizeof d->block);
    delay_retune(d);
  }
}

// --- Reverb ---------------------------------------------------------------

bool audio_log_on() {
  const char *v = getenv("CORVHOST_AUDIO_LOG");
  return v && *v;
}

// Works on lines already allocated. Their buffers keep the size from initialisation, so line_setup
// shortens any length that a higher rate would push past it.
void reverb_retune(fx_reverb *v) {
  const uint8_t *b = v->block;
  const uint16_t channels = rd16(b + 0x0E);
  v->rate_khz = rate_khz_of(q14(rds32(b + 0x10)));
  const double rate = v->rate_khz;
  const double pre = q14(rds32(b + 0x1C));
  uint32_t mode = rd32(b + 0x20);
  if (mode > 4) mode = 0;
  const uint32_t early_mode = std::min<uint32_t>(rd32(b + 0x14), 4);
  const double early_gain = q14(rds32(b + 0x18));
  for (int k = 0; k < 10; k++) {
    // Taps are read before the current sample is written, so one step back is the newest stored
    // value, hence the + 1. At 48 kHz without pre-delay, tap 1 lies 3.5 * 48 + 1 = 169 back.
    v->tap_delay[k] = samples((rv_early_times[k] + pre) * rate, v->pre.max) + 1;
    v->tap_gain[k] = finite_or_0(rv_early_gain[k] * early_gain);
    if (channels == 2 && (k == 4 || k == 5)) v->tap_gain[k] *= 0.5f;
  }
  v->pre_delay = samples((pre + rv_pre_times[early_mode]) * rate, v->pre.max);
  const double h = q14(rds32(b + 0x2C)), c = std::cos(1280.0 / rate);
  const bool filtered = h > 0 && h < 0.995;
  const double col = q14(rds32(b + 0x30)), t = q14(rds32(b + 0x28));
  for (int k = 0; k < 4; k++) {
    line_setup(&v->fdn[k], samples(rate * rv_fdn_times[mode][k], UINT32_MAX));
    line_setup(&v->diff[k], samples(rate * rv_decay_times[mode][k], UINT32_MAX));
    const double len = double(v->fdn[k].delay) + v->diff[k].delay;
    // The exponent, in thousandths, of the gain for one trip round the loop, chosen so that the
    // tail falls 60 dB in t seconds. A loop of 4800 samples at 48 kHz lasts 100 ms; with t = 2
    // this gives -3 * 4800 / 96 = -150, and 10^-0.15 = 0.708 is the 3 dB due.
    const double a = t > 0 ? -3 * len / (rate * t) : -1000;
    double bb = 0;
    if (filtered) {
      // p is the extra power loss wanted at the angle whose cosine is c. The one-pole coefficient
      // that gives it solves q*b*b - u*b + q = 0. The roots multiply to 1, and the smaller one is
      // taken because a feedback above 1 would grow. The max keeps rounding from making the square
      // root's argument negative.
      const double p = std::pow(10.0, (a / 10) * 2 * (1 / h - 1) / 100);
      const double q = 1 - p, u = 2 - 2 * p * c;
      if (q != 0) bb = (u - std::sqrt(std::max(u * u - 4 * q * q, 0.0))) / (2 * q);
    }
    // 1 - bb cancels the low-pass filter's own gain at zero frequency, so only the decay remains.
    // 0.7071 makes up for the mixing step in fx_reverb_process, which raises the amplitude by the
    // square root of 2.
    v->a[k] = finite_or_0(std::pow(10.0, a / 1000) * (1 - bb) * 0.7071);
    v->b[k] = finite_or_0(bb);
    v->lp_state[k] = 0;
    v->diff[k].coef = float((1 - col) * 0.6);
  }
}

void reverb_update(audren_effect *e, const uint8_t *b, bool is_new) {
  fx_reverb *v = &e->reverb;
  if (is_new || !e->reverb_init) {
    if (!layout_ok(b, false)) return;
    e->reverb_init = 0;
    memcpy(v->applied, b, sizeof v->applied);
    memcpy(v->block, b, sizeof v->block);
    if (audio_log_on())
      fxlog("reverb init: ch %u rate %d early %d/%d pre %d late %d/%d decay %d hf %d col %d gains %d/%d/%d\n",
            rd16(b + 0x0E), rds32(b + 0x10), rds32(b + 0x14), rds32(b + 0x18), rds32(b + 0x1C), rds32(b + 0x20),
            rds32(b + 0x24), rds32(b + 0x28), rds32(b + 0x2C), rds32(b + 0x30), rds32(b + 0x34), rds32(b + 0x38),
            rds32(b + 0x3C));
    const uint32_t rate = rate_khz_of(q14(rds32(b + 0x10)));
    for (int k = 0; k < 4; k++) {
      // Row 4 holds the longest time in every column of both tables, so buffers sized by it fit
      // any mode at this rate.
      if (!simple_alloc(&v->fdn[k], rate, rv_fdn_times[4][k])) return;
      if (!simple_alloc(&v->diff[k], rate, rv_decay_times[4][k])) return;
    }
    if (!simple_alloc(&v->pre, rate, 150) || !simple_alloc(&v->centre, rate, 5)) return;
    reverb_retune(v);
    e->reverb_init = 1;
  } else if (memcmp(b, v->applied, 64) != 0) {
    if (!layout_ok(b, false)) return;
    memcpy(v->applied, b, sizeof v->applied);
    memcpy(v->block, b, sizeof v->block);
    reverb_retune(v);
  }
}

// --- I3DL2 reverb ---------------------------------------------------------

// Level of a millibel value: 1 at or above 0 dB, 0 far below, 0 for NaN.
double level(double mb) {
  // Millibels divided by 2000 give the power of ten of an amplitude: -600 becomes 10^-0.3, about
  // 0.5. std::min returns its first argument if that is NaN, so the next test still sees it.
  const double x = std::min(mb, 5000.0) / 2000;
  if (!(x == x)) return 0;
  if (x >= 0) return 1;
  if (x <= -5.3) return 0;
  return std::pow(10.0, x);
}

// 10^x with the same limits, at `top` for x >= 0; non-finite x gives 0.
double limited_pow(double x, double top) {
  if (!std::isfinite(x) || x <= -5.3) return x >= 0 ? top : 0;
  if (x >= 0) return top;
  return top * std::pow(10.0, x);
}

// Reads floats where the other effects use Q14: levels in millibels, delays and decay in seconds,
// diffusion and density in percent. Filter states are cleared, but the lines keep their samples.
void i3dl2_retune(fx_i3dl2 *v) {
  const uint8_t *b = v->block;
  const double r = double(v->rate_khz) * 1000;
  const double room_hf = rdf(b + 0x18), hf_ref = rdf(b + 0x1C), decay = rdf(b + 0x20), hf_ratio = rdf(b + 0x24);
  const double room = rdf(b + 0x28), reflections = rdf(b + 0x2C), reverb = rdf(b + 0x30);
  const double diffusion = rdf(b + 0x34), refl_delay = rdf(b + 0x38), rev_delay = rdf(b + 0x3C);
  const double density = rdf(b + 0x40);
  for (float &z : v->z) z = 0;
  v->in_state = 0;
  v->dry = finite_or_0(rdf(b + 0x44));
  v->early_gain = float(level(room + reflections));
  v->late_gain = float(level(room + reverb));

  const double x = room_hf / 2000;
  double b_in = 0;
  if (x < 0) {
    const double g = x <= -5.3 ? 0 : std::pow(10.0, x);
    // A tiny negative x can round g to 1, which would make the divisor 2 * q zero. At a room_hf of
    // 0 or more, b_in stays 0 and the input passes unfiltered.
    if (g < 1) {
      const double q = 1 - g, u = 2 - 2 * g * std::cos(hf_ref * 256 / r * M_PI / 180);
      b_in = (u - std::sqrt(std::max(u * u - 4 * q * q, 0.0))) / (2 * q);
    }
  }
  v->b_in = finite_or_0(b_in);

  for (int k = 0; k < 4; k++) {
    v->ap_a[k].coef = finite_or_0(diffusion * 0.6 * 0.01);
    v->ap_b[k].coef = finite_or_0(-0.9 * diffusion * 0.6 * 0.01);
  }
  v->late_delay = samples((refl_delay + rev_delay) * r, v->early.max);

  const double w = hf_ref * 64 / r * M_PI / 180, t = std::cos(w) / std::sin(w);
  for (int k = 0; k < 4; k++) {
    rw_setup(&v->fdn[k],
             samples(v->rate_khz * (i3_fdn_min[k] + (i3_fdn_max[k] - i3_fdn_min[k]) * density / 100), UINT32_MAX));
    // The loop also passes through both all-pass lines, so their lengths count towards the loss
    // per trip. With 2400 samples at 48 kHz and a decay of 2 s, lf is -60 * 2400 / 96000 = -1.5
    // dB, and an hf_ratio of 0.5 makes hf -3 dB.
    const double len = double(v->fdn[k].delay) + v->ap_a[k].delay + v->ap_b[k].delay;
    // No decay time, or no high-frequency decay, means the tail dies at once
    // rather than a division by zero.
    const double lf = decay * r > 0 ? -60 * len / (decay * r) : -INFINITY;
    const double hf = hf_ratio > 0 ? lf / hf_ratio : -INFINITY;
    // Equal values are caught first, since both may be minus infinity and their difference would
    // be NaN.
    const double ratio = lf == hf ? 1 : limited_pow((hf - lf) / 40, 1);
    // The filter's gain is gain / ratio at zero frequency and gain * ratio at half the sample
    // rate. Dividing by 40 and not 20 therefore gives 0.7071 times the lf loss at one end and the
    // hf loss at the other, while no limit applies.
    const double gain = limited_pow((lf + hf) / 40, 0.7071);
    const double den = t + ratio;
    v->b0[k] = finite_or_0(gain * (1 + t * ratio) / den);
    v->b1[k] = finite_or_0(gain * (1 - t * ratio) / den);
    v->a1[k] = finite_or_0((t - ratio) / den);
  }
  for (int i = 0; i < 20; i++)
    v->tap_delay[i] =
        samples((i3_tap_times[i] * (rev_delay * 0.9998 + 0.02) + refl_delay * 1000) * v->rate_khz, v->early.max);
}

void i3dl2_update(audren_effect *e, const uint8_t *b, bool is_new) {
  fx_i3dl2 *v = &e->i3dl2;
  const bool layout_changed = memcmp(b, v->block, 16) != 0;
  if (is_new || !e->initialised || layout_changed) {
    if (!layout_ok(b, true)) return;
    e->initialised = 0;
    const uint32_t rate = rd32(b + 0x14);
    v->rate_khz = rate >= 1000 && rate <= 192999 ? rate / 1000 : 48;
    for (int k = 0; k < 4; k++) {
      if (!rw_alloc(&v->fdn[k], v->rate_khz, i3_fdn_max[k])) return;
      if (!rw_alloc(&v->ap_a[k], v->rate_khz, i3_decay_max1[k])) return;
      if (!rw_alloc(&v->ap_b[k], v->rate_khz, i3_decay_max2[k])) return;
    }
    if (!rw_alloc(&v->early, v->rate_khz, 400) || !rw_alloc(&v->centre, v->rate_khz, 5)) return;
    memcpy(v->block, b, sizeof v->block);
    i3dl2_retune(v);
    e->initialised = 1;
  } else if (memcmp(b, v->block, sizeof v->block) != 0) {
    memcpy(v->block, b, sizeof v->block);
    i3dl2_retune(v);
  }
}

}  // namespace

// --- Processing -----------------------------------------------------------

void fx_delay_process(fx_delay *d, const float *const *in, float *const *out, uint32_t channels, uint32_t n) {
  const int li = layout_index(channels);
  if (li < 0) return;
  for (uint32_t j = 0; j < n; j++) {
    // Every input and line is read before the second loop writes anything. Outputs may overwrite
    // inputs, and each line must hear its neighbours as they were before this sample.
    float x[FX_MAX_CHANNELS], dv[FX_MAX_CHANNELS];
    for (uint32_t k = 0; k < channels; k++) {
      x[k] = in[k][j];
      dv[k] = line_read(&d->line[k]);
    }
    for (uint32_t k = 0; k < channels; k++) {
      const float s = channels == 1 || (channels == 6 && k == 3) ? d->fb_self : d->fb_self2;
      double v = double(s) * dv[k];
      for (int8_t nb : delay_nb[li][k])
        if (nb != NONE) v += double(d->fb_cross) * dv[nb];
      const float st = flush(d->lp * d->lp_state[k] + d->lp_inv * (x[k] * d->in_gain + v));
      d->lp_state[k] = st;
      line_write(&d->line[k], st);
      out[k][j] = dv[k] * d->wet + x[k] * d->dry;
    }
  }
}

void fx_reverb_process(fx_reverb *v, const float *const *in, float *const *out, uint32_t channels, uint32_t n) {
  const int li = layout_index(channels);
  if (li < 0) return;
  const uint8_t *b = v->block;
  const float gr = float(q14(rds32(b + 0x34))), gl = float(q14(rds32(b + 0x24)));
  const float go = float(q14(rds32(b + 0x38))), gd = float(q14(rds32(b + 0x3C)));
  for (uint32_t j = 0; j < n; j++) {
    float x[FX_MAX_CHANNELS], acc[FX_MAX_CHANNELS] = {};
    for (uint32_t c = 0; c < channels; c++) x[c] = in[c][j];
    for (uint32_t t = 0; t < rv_tap_count[li]; t++) {
      const uint8_t k = rv_tap_index[li][t];
      acc[rv_tap_out[li][t]] += line_at(&v->pre, int64_t(v->pre.pos) - v->tap_delay[k]) * v->tap_gain[k];
    }
    // Channel 5 has summed all ten taps while the others have two each; a fifth brings it back to
    // their measure.
    if (channels == 6) acc[5] *= 0.2f;
    float sum = 0;
    // The whole wet path runs at 64 times the input level, and the division in the output line
    // takes the factor out again.
    for (uint32_t c = 0; c < channels; c++) sum += 64 * x[c];
    line_write(&v->pre, sum * gr);
    const uint32_t q = v->pre.delay ? std::min(v->pre_delay, v->pre.delay - 1) : 0;
    const float pd = line_at(&v->pre, int64_t(v->pre.pos) - q + 1);
    float lp[4], o[4];
    for (int k = 0; k < 4; k++) {
      lp[k] = flush(v->a[k] * line_read(&v->fdn[k]) + v->b[k] * v->lp_state[k]);
      v->lp_state[k] = lp[k];
    }
    // Every mix takes two of the four signals, with signs that make the rows orthogonal. The total
    // energy thus exactly doubles, and the 0.7071 in `a` halves it again.
    const float m[4] = {lp[1] + lp[2], -lp[0] - lp[3], lp[0] - lp[3], lp[1] - lp[2]};
    for (int k = 0; k < 4; k++) {
      const float xk = m[k] + pd * gl;
      const float dv = line_read(&v->diff[k]);
      // An all-pass step: storing w and passing on w * coef + dv spreads an echo in time without
      // changing the level of any frequency.
      const float w = flush(xk - v->diff[k].coef * dv);
      line_write(&v->diff[k], w);
      o[k] = flush(w * v->diff[k].coef + dv);
      line_write(&v->fdn[k], o[k]);
    }
    for (uint32_t e = 0; e < rv_late_count[li]; e++)
      if (rv_late_src[li][e] != NONE) acc[rv_late_dst[li][e]] += o[rv_late_src[li][e]];
    if (channels == 6) {
      const float cv = line_read(&v->centre);
      line_write(&v->centre, (o[2] - o[3]) * 0.5f);
      acc[4] += cv;
    }
    for (uint32_t c = 0; c < channels; c++) out[c][j] = (acc[c] * go + 64 * x[c] * gd) / 64;
  }
}

void fx_i3dl2_process(fx_i3dl2 *v, const float *const *in, float *const *out, uint32_t channels, uint32_t n) {
  const int li = layout_index(channels);
  if (li < 0) return;
  const float tap_scale = channels == 6 ? 2.0f : 1.0f;
  for (uint32_t j = 0; j < n; j++) {
    float x[FX_MAX_CHANNELS], acc[FX_MAX_CHANNELS] = {};
    for (uint32_t c = 0; c < channels; c++) x[c] = in[c][j];
    // The slot at the write position isn't filled until rw_write below, so the + 1 makes a delay
    // of 0 mean the previous sample.
    const float late_in = rw_back(&v->early, uint64_t(v->late_delay) + 1);
    for (int t = 0; t < 20; t++)
      acc[i3_tap_out[li][t]] += rw_back(&v->early, uint64_t(v->tap_delay[t]) + 1) * i3_early_gains[t] * tap_scale;
    float sum = 0;
    for (uint32_t c = 0; c < channels; c++) {
      sum += x[c];
      acc[c] *= v->early_gain;
    }
    v->in_state = flush(v->b_in * v->in_state + (1 - v->b_in) * sum);
    rw_write(&v->early, v->in_state);
    float lp[4], r[4];
    for (int k = 0; k < 4; k++) {
      const float s = rw_read(&v->fdn[k]);
      const float y = flush(v->b0[k] * s + v->z[k]);
      v->z[k] = flush(v->b1[k] * s + v->a1[k] * y);
      lp[k] = y;
    }
    const float m[4] = {lp[1] + lp[2], -lp[0] - lp[3], lp[0] - lp[3], lp[1] - lp[2]};
    for (int k = 0; k < 4; k++) {
      float xk = v->late_gain * late_in + m[k];
      // Two all-pass steps in series. Positions move only in rw_tick, so both reads of a line
      // return the same old sample, although a write comes between them.
      for (fx_rwline *ap : {&v->ap_a[k], &v->ap_b[k]}) {
        const float w = flush(xk - ap->coef * rw_read(ap));
        rw_write(ap, w);
        xk = flush(w * ap->coef + rw_read(ap));
      }
      r[k] = xk;
      rw_write(&v->fdn[k], r[k]);
    }
    float centre = 0;
    if (channels == 6) {
      rw_write(&v->centre, (r[2] - r[3]) * 0.5f);
      centre = rw_read(&v->centre);
    }
    for (uint32_t c = 0; c < channels; c++) {
      const int8_t src = i3_late_src[li][c];
      float late = src == CENTRE ? centre : r[src];
      if (channels == 1) late += r[1];
      out[c][j] = acc[c] + late + v->dry * x[c];
    }
    for (int k = 0; k < 4; k++) {
      rw_tick(&v->fdn[k]);
      rw_tick(&v->ap_a[k]);
      rw_tick(&v->ap_b[k]);
    }
    rw_tick(&v->early);
    rw_tick(&v->centre);
  }
}

// --- Entry points ---------------------------------------------------------

void fx_entry_update(audren_effect *e, const uint8_t entry[FX_ENTRY_SIZE]) {
  const uint8_t type = entry[0];
  const bool is_new = entry[1] != 0;
  // Delay and I3DL2 share `initialised`, so a change of type must clear it, or the new type would
  // pass for set up without lines of its own. The former type's buffers stay allocated until that
  // type is initialised again or fx_free runs.
  if (e->type != type) {
    memset(e->reverb.applied, 0, sizeof e->reverb.applied);
    memset(e->reverb.block, 0, sizeof e->reverb.block);
    e->initialised = 0;
    e->reverb_init = 0;
  }
  e->type = type;
  e->enabled = entry[2];
  e->mix_id = rds32(entry + 4);
  e->order = rd32(entry + 0x18);
  const uint8_t *params = entry + FX_PARAMS_OFFSET;
  switch (type) {
    case FX_TYPE_DELAY: delay_update(e, params, is_new); break;
    case FX_TYPE_REVERB: reverb_update(e, params, is_new); break;
    case FX_TYPE_I3DL2: i3dl2_update(e, params, is_new); break;
    default: break;
  }
}

// Nulling the pointers lets a later line_alloc or a second call free nothing, and clearing the
// flags makes apply_effects skip the record.
void fx_free(audren_effect *e) {
  for (fx_line &l : e->delay.line) free(l.buf), l.buf = nullptr;
  fx_reverb *r = &e->reverb;
  for (fx_line *l : {&r->fdn[0], &r->fdn[1], &r->fdn[2], &r->fdn[3], &r->diff[0], &r->diff[1], &r->diff[2], &r->diff[3],
                     &r->pre, &r->centre})
    free(l->buf), l->buf = nullptr;
  fx_i3dl2 *v = &e->i3dl2;
  for (int k = 0; k < 4; k++) {
    for (fx_rwline *l : {&v->fdn[k], &v->ap_a[k], &v->ap_b[k]}) free(l->buf), l->buf = nullptr;
  }
  free(v->early.buf), v->early.buf = nullptr;
  free(v->centre.buf), v->centre.buf = nullptr;
  e->initialised = 0;
  e->reverb_init = 0;
}
