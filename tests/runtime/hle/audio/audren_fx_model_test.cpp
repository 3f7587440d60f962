// The reverb and the I3DL2 reverb against a model of their own, written here
// from the effects' formulas (delay lines, taps, feedback network, channel
// maps) and kept apart from the runtime's code: both run the same impulse and
// must give the same response on every output channel, sample for sample,
// for every channel count, mode and filter setting. Hand-worked samples pin
// the early taps' times and gains, the pre-delays and the stereo rule that
// halves two taps.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "hle/audio/audren_fx.h"
#include "runtime/hle/audio/audren_rig.h"

namespace {

using response = std::vector<std::vector<float>>;

// ---- the parameter block as the model reads it ----

struct bytes_reader {
  const std::vector<uint8_t> &b;
  int32_t s32(size_t at) const {
    int32_t v;
    memcpy(&v, b.data() + at, 4);
    return v;
  }
  uint32_t u32(size_t at) const { return uint32_t(s32(at)); }
  uint16_t u16(size_t at) const { return uint16_t(b[at] | b[at + 1] << 8); }
  float f32(size_t at) const {
    float v;
    memcpy(&v, b.data() + at, 4);
    return v;
  }
  double q14(size_t at) const { return s32(at) / 16384.0; }
};

uint32_t round_samples(double x) { return x > 0 ? uint32_t(std::llround(x)) : 0; }
double flushed(double v) { return std::fabs(v) < 1e-20 ? 0 : v; }

// A delay line that plays back after `delay - 1` writes: writing stores at
// the position, which wraps at `delay - 1`.
struct simple_line {
  std::vector<float> buf;
  uint32_t max = 0, delay = 0, pos = 0, end = 0;
  explicit simple_line(uint32_t m = 0) : buf(m + 1, 0.0f), max(m) { set(m); }
  void set(uint32_t d) {
    delay = std::min(d, max);
    pos = 0;
    end = delay ? delay - 1 : 0;
  }
  double read() const { return buf[pos]; }
  void write(double v) {
    buf[pos] = float(flushed(v));
    pos++;
    if (pos >= end) pos = 0;
  }
  // The value at an index counted from the line's start, wrapped once.
  double at(int64_t i) const {
    if (i < 0) i += delay;
    return i < 0 || i > int64_t(max) ? 0 : buf[size_t(i)];
  }
};

// A delay line with a read and a write position `delay` apart, both moving
// by one each sample.
struct rw_line {
  std::vector<float> buf;
  uint32_t max = 0, delay = 0, r = 0, w = 0;
  explicit rw_line(uint32_t m = 0) : buf(m + 1, 0.0f), max(m) { set(m); }
  void set(uint32_t d) {
    if (d > max) return;
    delay = d;
    w = (r + d) % (max + 1);
  }
  double read() const { return buf[r]; }
  void write(double v) { buf[w] = float(flushed(v)); }
  double behind(uint32_t back) const { return buf[(uint64_t(w) + (max + 1) * 2 - back) % (max + 1)]; }
  void tick() {
    r = r == max ? 0 : r + 1;
    w = w == max ? 0 : w + 1;
  }
};

int map_of(uint32_t channels) { return channels == 1 ? 0 : channels == 2 ? 1 : channels == 4 ? 2 : 3; }

// ---- reverb ----

const double RV_EARLY_TIMES[10] = {0, 3.5, 2.8, 3.9, 2.7, 13.4, 7.9, 8.4, 9.9, 12};
const double RV_EARLY_GAIN[10] = {0.7, 0.68, 0.7, 0.68, 0.7, 0.68, 0.7, 0.68, 0.68, 0.68};
const double RV_PRE_TIMES[5] = {12.5, 40, 50, 50, 0};
const double RV_FDN_TIMES[5][4] = {{53.953247, 79.192566, 116.23877, 130.6153},
                                   {53.953247, 79.192566, 116.23877, 170.6153},
                                   {5, 10, 5, 10},
                                   {47.03, 71, 103, 170},
                                   {53.953247, 79.192566, 116.23877, 170.6153}};
const double RV_DECAY_TIMES[5][4] = {{7, 9, 13, 17}, {7, 9, 13, 17}, {1, 1, 1, 1}, {7, 7, 13, 9}, {7, 9, 13, 17}};
const int RV_TAPS_USED[4] = {10, 10, 10, 20};
const int RV_TAP_INDEX[4][20] = {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
                                 {0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
                                 {0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
                                 {0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9}};
const int RV_TAP_OUT[4][20] = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                               {0, 0, 1, 1, 0, 1, 0, 0, 1, 1},
                               {0, 0, 1, 1, 0, 1, 2, 2, 3, 3},
                               {0, 5, 0, 5, 1, 5, 1, 5, 4, 5, 4, 5, 2, 5, 2, 5, 3, 5, 3, 5}};
// Late entries: source line (-1 none) and destination channel.
const int RV_LATE_COUNT[4] = {4, 4, 4, 6};
const int RV_LATE_SRC[4][6] = {{0, 1, 2, 3}, {2, 0, 3, 1}, {0, 1, 2, 3}, {0, 1, 2, 3, -1, 3}};
const int RV_LATE_DST[4][6] = {{0, 0, 0, 0}, {0, 0, 1, 1}, {0, 1, 2, 3}, {0, 1, 2, 3, 4, 5}};

response reverb_model(const std::vector<uint8_t> &block, const response &in) {
  const bytes_reader p{block};
  const uint32_t channels = p.u16(0x0E);
  const int m = map_of(channels);
  const double khz_raw = std::trunc(p.q14(0x10));
  const double R = khz_raw >= 1 && khz_raw <= 192 ? khz_raw : 48;
  const double pre = p.q14(0x1C);
  int32_t mode = p.s32(0x20);
  if (mode < 0 || mode > 4) mode = 0;
  const int e = std::min<int32_t>(p.s32(0x14), 4);
  const double early_gain = p.q14(0x18), gl = p.q14(0x24), T = p.q14(0x28), h = p.q14(0x2C), col = p.q14(0x30);
  const double gr = p.q14(0x34), go = p.q14(0x38), gd = p.q14(0x3C);

  simple_line pre_line(round_samples(R * 150)), centre(round_samples(R * 5));
  std::vector<simple_line> fdn, diff;
  for (int k = 0; k < 4; k++) {
    fdn.emplace_back(round_samples(R * RV_FDN_TIMES[4][k]));
    diff.emplace_back(round_samples(R * RV_DECAY_TIMES[4][k]));
  }
  uint32_t tap_delay[10];
  double tap_gain[10];
  for (int k = 0; k < 10; k++) {
    tap_delay[k] = std::min(round_samples((RV_EARLY_TIMES[k] + pre) * R), pre_line.max) + 1;
    tap_gain[k] = RV_EARLY_GAIN[k] * early_gain * (channels == 2 && (k == 4 || k == 5) ? 0.5 : 1);
  }
  const uint32_t pre_delay = std::min(round_samples((pre + RV_PRE_TIMES[e]) * R), pre_line.max);
  const double c = std::cos(1280 / R);
  const bool filtered = h > 0 && h < 0.995;
  double a[4], b[4], state[4] = {}, coef[4];
  for (int k = 0; k < 4; k++) {
    fdn[k].set(round_samples(R * RV_FDN_TIMES[mode][k]));
    diff[k].set(round_samples(R * RV_DECAY_TIMES[mode][k]));
    const double L = double(fdn[k].delay) + diff[k].delay;
    const double A = T > 0 ? -3 * L / (R * T) : -1000;
    b[k] = 0;
    if (filtered) {
      const double P = std::pow(10, (A / 10) * 2 * (1 / h - 1) / 100), q = 1 - P, u = 2 - 2 * P * c;
      if (q != 0) b[k] = (u - std::sqrt(std::max(u * u - 4 * q * q, 0.0))) / (2 * q);
    }
    a[k] = std::pow(10, A / 1000) * (1 - b[k]) * 0.7071;
    coef[k] = (1 - col) * 0.6;
  }

  response out(channels, std::vector<float>(in[0].size()));
  for (size_t j = 0; j < in[0].size(); j++) {
    double acc[6] = {};
    for (int t = 0; t < RV_TAPS_USED[m]; t++) {
      const int k = RV_TAP_INDEX[m][t];
      acc[RV_TAP_OUT[m][t]] += pre_line.at(int64_t(pre_line.pos) - tap_delay[k]) * tap_gain[k];
    }
    if (channels == 6) acc[5] *= 0.2;
    double x_in = 0;
    for (uint32_t ch = 0; ch < channels; ch++) x_in += 64.0 * in[ch][j];
    pre_line.write(x_in * gr);
    const uint32_t q = std::min(pre_delay, pre_line.delay ? pre_line.delay - 1 : 0);
    const double pd = pre_line.at(int64_t(pre_line.pos) - q + 1);
    double lp[4], o[4];
    for (int k = 0; k < 4; k++) {
      lp[k] = a[k] * fdn[k].read() + b[k] * state[k];
      state[k] = flushed(lp[k]);
    }
    const double mix[4] = {lp[1] + lp[2], -lp[0] - lp[3], lp[0] - lp[3], lp[1] - lp[2]};
    for (int k = 0; k < 4; k++) {
      const double x = mix[k] + pd * gl, dv = diff[k].read();
      const double w = x - coef[k] * dv;
      diff[k].write(w);
      o[k] = w * coef[k] + dv;
      fdn[k].write(o[k]);
    }
    for (int i = 0; i < RV_LATE_COUNT[m]; i++)
      if (RV_LATE_SRC[m][i] >= 0) acc[RV_LATE_DST[m][i]] += o[RV_LATE_SRC[m][i]];
    if (channels == 6) {
      const double cv = centre.read();
      centre.write((o[2] - o[3]) * 0.5);
      acc[4] += cv;
    }
    for (uint32_t ch = 0; ch < channels; ch++) out[ch][j] = float((acc[ch] * go + 64.0 * in[ch][j] * gd) / 64);
  }
  return out;
}

// ---- I3DL2 reverb ----

const double I3_FDN_MIN[4] = {5, 6, 13, 14};
const double I3_FDN_MAX[4] = {45.704, 82.782, 149.94, 271.58};
const double I3_DECAY_MAX1[4] = {17, 13, 9, 7};
const double I3_DECAY_MAX2[4] = {19, 11, 10, 6};
const double I3_EARLY_GAINS[20] = {0.67096, 0.61027, 1,       0.3568,  0.68361, 0.65978, 0.51939,
                                   0.24712, 0.45945, 0.45021, 0.64196, 0.54879, 0.92925, 0.3827,
                                   0.72867, 0.69794, 0.5464,  0.24563, 0.45214, 0.44042};
const double I3_TAP_TIMES[20] = {17.136, 59.154, 161.73001, 390.19, 425.26, 455.41, 689.74,
                                 745.91, 833.84, 859.5,     0,      75.024, 168.79, 299.9,
                                 337.44, 371.9,  599.01,    716.74, 817.86, 851.66003};
const int I3_TAP_OUT[4][20] = {{0},
                               {0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1},
                               {0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 1, 1, 1, 0, 0, 0, 0, 3, 3, 3},
                               {4, 5, 0, 5, 0, 5, 1, 5, 1, 5, 1, 5, 1, 5, 2, 5, 2, 5, 2, 5}};
// The late line each output channel takes; -1: the centre line.
const int I3_LATE_SRC[4][6] = {{0}, {0, 1}, {0, 1, 2, 3}, {0, 1, 2, 3, -1, 3}};

double level(double mb) {
  const double x = std::min(mb, 5000.0) / 2000;
  return x >= 0 ? 1 : x <= -5.3 ? 0 : std::pow(10, x);
}
double clamped_pow10(double x, double at_top) { return x >= 0 ? at_top : x <= -5.3 ? 0 : std::pow(10, x); }

response i3dl2_model(const std::vector<uint8_t> &block, const response &in) {
  const bytes_reader p{block};
  const uint32_t channels = p.u16(0x0E);
  const int m = map_of(channels);
  const uint32_t rate = p.u32(0x14);
  const double rk = rate >= 1000 && rate <= 192999 ? rate / 1000 : 48, R = rk * 1000;
  const double room_hf = p.f32(0x18), hf_ref = p.f32(0x1C), decay = p.f32(0x20), decay_hf = p.f32(0x24);
  const double room = p.f32(0x28), reflections = p.f32(0x2C), reverb = p.f32(0x30), diffusion = p.f32(0x34);
  const double refl_delay = p.f32(0x38), reverb_delay = p.f32(0x3C), density = p.f32(0x40), dry = p.f32(0x44);
  constexpr double PI = 3.14159265358979323846;

  rw_line early(round_samples(rk * 400)), centre(round_samples(rk * 5));
  std::vector<rw_line> fdn, ap_a, ap_b;
  for (int k = 0; k < 4; k++) {
    fdn.emplace_back(round_samples(rk * I3_FDN_MAX[k]));
    ap_a.emplace_back(round_samples(rk * I3_DECAY_MAX1[k]));
    ap_b.emplace_back(round_samples(rk * I3_DECAY_MAX2[k]));
  }
  const double early_gain = level(room + reflections), late_gain = level(room + reverb);
  double b_in = 0;
  const double xh = room_hf / 2000;
  if (xh < 0) {
    const double G = xh <= -5.3 ? 0 : std::pow(10, xh);
    if (G < 1) {
      const double q = 1 - G, u = 2 - 2 * G * std::cos(hf_ref * 256 / R * PI / 180);
      b_in = (u - std::sqrt(std::max(u * u - 4 * q * q, 0.0))) / (2 * q);
    }
  }
  const double coef_a = diffusion * 0.6 * 0.01, coef_b = -0.9 * coef_a;
  const uint32_t late_delay = std::min(round_samples((refl_delay + reverb_delay) * R), early.max);
  double b0[4], b1[4], a1[4], z[4] = {};
  for (int k = 0; k < 4; k++) {
    fdn[k].set(round_samples(rk * (I3_FDN_MIN[k] + (I3_FDN_MAX[k] - I3_FDN_MIN[k]) * density / 100)));
    const double L = double(fdn[k].delay) + ap_a[k].delay + ap_b[k].delay;
    const double lf = -60 * L / (decay * R), hf = lf / decay_hf;
    const double w = hf_ref * 64 / R * PI / 180, t = std::cos(w) / std::sin(w);
    const double ratio = clamped_pow10((hf - lf) / 40, 1), gain = 0.7071 * clamped_pow10((lf + hf) / 40, 1);
    b0[k] = gain * (1 + t * ratio) / (t + ratio);
    b1[k] = gain * (1 - t * ratio) / (t + ratio);
    a1[k] = (t - ratio) / (t + ratio);
  }
  uint32_t tap_delay[20];
  for (int t = 0; t < 20; t++)
    tap_delay[t] = std::min(
        round_samples((I3_TAP_TIMES[t] * (reverb_delay * 0.9998 + 0.02) + refl_delay * 1000) * rk), early.max);

  response out(channels, std::vector<float>(in[0].size()));
  double state = 0;
  for (size_t j = 0; j < in[0].size(); j++) {
    const double late_in = early.behind(late_delay + 1);
    double acc[6] = {};
    for (int t = 0; t < 20; t++)
      acc[I3_TAP_OUT[m][t]] += early.behind(tap_delay[t] + 1) * I3_EARLY_GAINS[t] * (channels == 6 ? 2 : 1);
    double x_in = 0;
    for (uint32_t ch = 0; ch < channels; ch++) x_in += in[ch][j];
    for (double &v : acc) v *= early_gain;
    state = flushed(b_in * state + (1 - b_in) * x_in);
    early.write(state);
    double lp[4], r[4];
    for (int k = 0; k < 4; k++) {
      const double v = fdn[k].read(), s = b0[k] * v + z[k];
      z[k] = flushed(b1[k] * v + a1[k] * s);
      lp[k] = s;
    }
    const double mix[4] = {lp[1] + lp[2], -lp[0] - lp[3], lp[0] - lp[3], lp[1] - lp[2]};
    for (int k = 0; k < 4; k++) {
      double x = late_gain * late_in + mix[k];
      for (auto [line, coef] : {std::pair{&ap_a[k], coef_a}, std::pair{&ap_b[k], coef_b}}) {
        const double w = x - coef * line->read();
        line->write(w);
        x = w * coef + line->read();
      }
      r[k] = x;
      fdn[k].write(r[k]);
    }
    double centre_out = 0;
    if (channels == 6) {
      centre.write((r[2] - r[3]) * 0.5);
      centre_out = centre.read();
    }
    for (uint32_t ch = 0; ch < channels; ch++) {
      const int src = I3_LATE_SRC[m][ch];
      double v = acc[ch] + (src < 0 ? centre_out : r[src]) + dry * in[ch][j];
      if (channels == 1) v += r[1];
      out[ch][j] = float(v);
    }
    early.tick();
    centre.tick();
    for (int k = 0; k < 4; k++) fdn[k].tick(), ap_a[k].tick(), ap_b[k].tick();
  }
  return out;
}

// ---- the runtime's effects ----

response run_effect(uint8_t type, const std::vector<uint8_t> &params, const response &in) {
  audren_effect e = {};
  uint8_t entry[FX_ENTRY_SIZE] = {};
  entry[0] = type;
  entry[1] = 1;  // new
  entry[2] = 1;  // enabled
  memcpy(entry + FX_PARAMS_OFFSET, params.data(), params.size());
  fx_entry_update(&e, entry);
  EXPECT_TRUE(type == FX_TYPE_REVERB ? e.reverb_init != 0 : e.initialised != 0);
  const uint32_t channels = uint32_t(in.size());
  response out(channels, std::vector<float>(in[0].size()));
  for (size_t at = 0; at < in[0].size(); at += 240) {
    const uint32_t len = uint32_t(std::min<size_t>(240, in[0].size() - at));
    const float *ip[6];
    float *op[6];
    for (uint32_t c = 0; c < channels; c++) ip[c] = in[c].data() + at, op[c] = out[c].data() + at;
    if (type == FX_TYPE_REVERB)
      fx_reverb_process(&e.reverb, ip, op, channels, len);
    else
      fx_i3dl2_process(&e.i3dl2, ip, op, channels, len);
  }
  fx_free(&e);
  return out;
}

response impulse(uint32_t channels, size_t n, uint32_t on, float value = 1000) {
  response s(channels, std::vector<float>(n, 0));
  s[on][0] = value;
  return s;
}

// The two responses agree on every channel and sample, to float rounding
// against the response's peak; the first difference is reported.
void same_response(const response &got, const response &want) {
  double peak = 0;
  for (const auto &c : want)
    for (float v : c) peak = std::max(peak, double(std::fabs(v)));
  ASSERT_GT(peak, 0);
  for (size_t ch = 0; ch < want.size(); ch++)
    for (size_t j = 0; j < want[ch].size(); j++)
      if (std::fabs(got[ch][j] - want[ch][j]) > 2e-4 * peak) {
        ADD_FAILURE() << "channel " << ch << " sample " << j << ": effect " << got[ch][j] << ", model "
                      << want[ch][j] << " (peak " << peak << ")";
        return;
      }
}

struct reverb_case {
  const char *name;
  uint16_t channels;
  int32_t early_mode, late_mode;
  double pre_ms, hf_ratio, colouration, decay_s;
};

}  // namespace

TEST(AudrenFxModel, ReverbImpulseResponsesMatchTheModel) {
  const reverb_case cases[] = {
      {"mono, room", 1, 0, 0, 0, 0.6, 0.5, 1.2},
      {"stereo, hall", 2, 1, 1, 10, 0.6, 0.5, 1.5},
      {"stereo, plate, no filter", 2, 2, 2, 25, 1.0, 0.2, 0.8},
      {"stereo, modes beyond the tables", 2, 7, 9, 5, 0.3, 0.7, 2.0},
      {"four channels, cavern", 4, 3, 3, 40, 0.8, 0.4, 2.5},
      {"six channels", 6, 4, 4, 15, 0.6, 0.5, 1.5},
      {"six channels, long pre-delay", 6, 2, 1, 140, 0.5, 0.3, 1.0},
      {"no decay time", 2, 1, 1, 10, 0.6, 0.5, 0},
  };
  for (const reverb_case &c : cases) {
    SCOPED_TRACE(c.name);
    audt::reverb_block b;
    b.max_channels = b.channels = c.channels;
    b.early_mode = c.early_mode, b.late_mode = c.late_mode;
    b.pre_delay_ms = c.pre_ms, b.hf_ratio = c.hf_ratio, b.colouration = c.colouration, b.decay_s = c.decay_s;
    b.early_gain = 0.8, b.late_gain = 0.6, b.reverb_gain = 0.9, b.out_gain = 0.7, b.dry = 0.5;
    const auto params = b.bytes();
    // 0.25 s: past the longest pre-delay and early tap, into the late tail.
    for (uint32_t on : {0u, uint32_t(c.channels - 1)}) {
      const response in = impulse(c.channels, 12000, on);
      same_response(run_effect(FX_TYPE_REVERB, params, in), reverb_model(params, in));
    }
  }
}

TEST(AudrenFxModel, I3dl2ImpulseResponsesMatchTheModel) {
  struct tc {
    const char *name;
    uint16_t channels;
    float room_hf, decay, decay_hf, diffusion, density, reflections_delay, reverb_delay;
  } cases[] = {
      {"mono", 1, -100, 1.5f, 0.8f, 100, 100, 0.007f, 0.011f},
      {"stereo", 2, -100, 1.5f, 0.8f, 100, 100, 0.007f, 0.011f},
      {"stereo, no high cut, sparse", 2, 0, 0.9f, 1.0f, 40, 20, 0.02f, 0.04f},
      {"four channels", 4, -600, 2.5f, 0.5f, 80, 60, 0.01f, 0.02f},
      {"six channels", 6, -250, 1.2f, 0.7f, 100, 100, 0.005f, 0.015f},
  };
  for (const tc &c : cases) {
    SCOPED_TRACE(c.name);
    audt::i3dl2_block b;
    b.max_channels = b.channels = c.channels;
    b.room_hf = c.room_hf, b.decay = c.decay, b.decay_hf = c.decay_hf, b.diffusion = c.diffusion;
    b.density = c.density, b.reflections_delay = c.reflections_delay, b.reverb_delay = c.reverb_delay;
    b.room = -300, b.reflections = -400, b.reverb = -200, b.dry = 0.5f;
    const auto params = b.bytes();
    // Half a second: every early tap (up to 860 ms scaled by the reverb
    // delay) and a stretch of the late tail.
    for (uint32_t on : {0u, uint32_t(c.channels - 1)}) {
      const response in = impulse(c.channels, 24000, on);
      same_response(run_effect(FX_TYPE_I3DL2, params, in), i3dl2_model(params, in));
    }
  }
}

// Early taps alone (no late part, no dry response), worked by hand at 48 kHz:
// a tap of t ms behind a pre-delay of p ms sounds at sample round((t + p) x
// 48) + 1 with 1000 x its gain x the early gain.
TEST(AudrenFxModel, ReverbEarlyTapsSoundAtTheirTimes) {
  struct tc {
    const char *name;
    uint16_t channels;
    double pre_ms;
    std::vector<std::tuple<uint32_t, size_t, float>> expect;  // channel, sample, value
  } cases[] = {
      // Tap 0 at once, tap 4 (2.7 ms) at 131, tap 2 (2.8 ms) at 135.
      {"mono, no pre-delay", 1, 0, {{0, 1, 700}, {0, 131, 700}, {0, 135, 700}, {0, 169, 680}, {0, 2, 0}}},
      // 10 ms later, all of them.
      {"mono, 10 ms pre-delay", 1, 10, {{0, 481, 700}, {0, 611, 700}, {0, 1, 0}}},
      // Stereo halves taps 4 and 5: tap 4 on the left at 131, tap 5 (13.4 ms)
      // on the right at 644; tap 3 (3.9 ms) keeps its gain on the right.
      {"stereo halves taps 4 and 5", 2, 0, {{0, 131, 350}, {1, 644, 340}, {1, 188, 680}, {0, 1, 700}}},
      // Four channels: tap 6 (7.9 ms) and 7 (8.4 ms) on channel 2, 8 and 9 on 3.
      {"four channels", 4, 0, {{2, 380, 700}, {2, 404, 680}, {3, 476, 680}, {3, 577, 680}, {0, 131, 700}}},
      // Six channels: each tap twice, once to a front channel and once to
      // the back (channel 5, at a fifth): tap 0 to channels 0 and 5, tap 4
      // to 4, tap 2 to 1.
      {"six channels", 6, 0, {{0, 1, 700}, {5, 1, 140}, {4, 131, 700}, {1, 135, 700}, {5, 131, 140}}},
  };
  for (const tc &c : cases) {
    SCOPED_TRACE(c.name);
    audt::reverb_block b;
    b.max_channels = b.channels = c.channels;
    b.early_mode = 4;  // no pre-delay addition
    b.pre_delay_ms = c.pre_ms, b.early_gain = 1, b.late_gain = 0, b.reverb_gain = 1, b.out_gain = 1, b.dry = 0;
    const auto params = b.bytes();
    const response in = impulse(c.channels, 1000, 0);
    const response out = run_effect(FX_TYPE_REVERB, params, in);
    same_response(out, reverb_model(params, in));
    for (auto [ch, j, v] : c.expect) EXPECT_NEAR(out[ch][j], v, 1e-2) << "channel " << ch << " sample " << j;
  }
}

// The late part starts behind the pre-delay of the early mode: with no early
// taps, the first sound of any output is the diffused pre-delay output,
// q = round((p + mode's time) x 48) less the two samples the line's read
// after its write gains.
TEST(AudrenFxModel, ReverbLateStartsAfterThePreDelay) {
  const double mode_ms[5] = {12.5, 40, 50, 50, 0};
  for (int32_t mode = 0; mode < 5; mode++) {
    SCOPED_TRACE(mode);
    audt::reverb_block b;
    b.max_channels = b.channels = 2;
    b.early_mode = mode, b.pre_delay_ms = 5;
    b.early_gain = 0, b.late_gain = 1, b.dry = 0;
    const auto params = b.bytes();
    const response in = impulse(2, 6000, 0);
    const response out = run_effect(FX_TYPE_REVERB, params, in);
    same_response(out, reverb_model(params, in));
    size_t first = out[0].size();
    for (const auto &c : out)
      for (size_t j = 0; j < c.size(); j++)
        if (c[j] != 0) first = std::min(first, j);
    EXPECT_EQ(first, size_t(std::llround((5 + mode_ms[mode]) * 48)) - 2);
  }
}

// I3DL2 early taps alone (room high cut off, no late part): tap t sounds at
// sample (its delay) + 1 with 1000 x its factor; six channels double them.
TEST(AudrenFxModel, I3dl2EarlyTapsSoundAtTheirTimes) {
  struct tc {
    const char *name;
    uint16_t channels;
    float reflections_delay, reverb_delay;
    std::vector<std::tuple<uint32_t, size_t, float>> expect;
  } cases[] = {
      // Reverb delay 0: tap times scale by 0.02; tap 10 (0 ms) at once, tap 0
      // (17.136 ms x 0.02 = 0.343 ms: 16 samples) at 17.
      {"mono", 1, 0, 0, {{0, 1, 641.96f}, {0, 17, 670.96f}, {0, 2, 0}}},
      // Reflections delay 10 ms puts 480 samples before every tap.
      {"stereo", 2, 0.01f, 0, {{1, 481, 641.96f}, {0, 497, 670.96f}, {0, 481, 0}}},
      // Six channels: tap 0 to channel 4, tap 10 to channel 1, doubled.
      {"six channels", 6, 0, 0, {{4, 17, 1341.92f}, {1, 1, 1283.92f}}},
  };
  for (const tc &c : cases) {
    SCOPED_TRACE(c.name);
    audt::i3dl2_block b;
    b.max_channels = b.channels = c.channels;
    b.room_hf = 0, b.room = 0, b.reflections = 0, b.reverb = -20000, b.dry = 0;
    b.reflections_delay = c.reflections_delay, b.reverb_delay = c.reverb_delay;
    const auto params = b.bytes();
    const response in = impulse(c.channels, 1200, 0);
    const response out = run_effect(FX_TYPE_I3DL2, params, in);
    same_response(out, i3dl2_model(params, in));
    for (auto [ch, j, v] : c.expect) EXPECT_NEAR(out[ch][j], v, 1e-2) << "channel " << ch << " sample " << j;
  }
}
