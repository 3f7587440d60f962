// The delay, reverb and I3DL2 reverb: impulse responses against their closed
// forms, decay times measured from the tail, parameter changes, bypass, and
// parameters that would divide by zero.
#include "hle/audio/audren_fx.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "runtime/hle/audio/audren_rig.h"

namespace {

struct fx {
  audren_effect e = {};
  fx(uint8_t type, const std::vector<uint8_t> &params) { update(type, params, true); }
  ~fx() { fx_free(&e); }
  fx(const fx &) = delete;
  fx &operator=(const fx &) = delete;

  void update(uint8_t type, const std::vector<uint8_t> &params, bool is_new = false) {
    uint8_t entry[FX_ENTRY_SIZE] = {};
    entry[0] = type;
    entry[1] = is_new;
    entry[2] = 1;
    memcpy(entry + FX_PARAMS_OFFSET, params.data(), params.size());
    fx_entry_update(&e, entry);
  }
  bool ready() const { return e.type == FX_TYPE_REVERB ? e.reverb_init != 0 : e.initialised != 0; }

  // Runs the effect over `channels` buffers of n samples, in 240-sample blocks.
  std::vector<std::vector<float>> run(std::vector<std::vector<float>> in) {
    const size_t n = in[0].size();
    const uint32_t channels = uint32_t(in.size());
    std::vector<std::vector<float>> out(channels, std::vector<float>(n));
    for (size_t at = 0; at < n; at += 240) {
      const uint32_t len = uint32_t(std::min<size_t>(240, n - at));
      const float *ip[6];
      float *op[6];
      for (uint32_t c = 0; c < channels; c++) ip[c] = in[c].data() + at, op[c] = out[c].data() + at;
      switch (e.type) {
        case FX_TYPE_DELAY: fx_delay_process(&e.delay, ip, op, channels, len); break;
        case FX_TYPE_REVERB: fx_reverb_process(&e.reverb, ip, op, channels, len); break;
        case FX_TYPE_I3DL2: fx_i3dl2_process(&e.i3dl2, ip, op, channels, len); break;
      }
    }
    return out;
  }
};

std::vector<std::vector<float>> impulse(uint32_t channels, size_t n, uint32_t on = 0, float value = 1000) {
  std::vector<std::vector<float>> in(channels, std::vector<float>(n, 0));
  in[on][0] = value;
  return in;
}

// Reverberation time from an impulse response: Schroeder's backward energy
// integral, the line through its -5 and -25 dB points, extended to -60 dB.
double t60(const std::vector<float> &h, double rate) {
  std::vector<double> e(h.size() + 1, 0);
  for (size_t i = h.size(); i-- > 0;) e[i] = e[i + 1] + double(h[i]) * h[i];
  auto when = [&](double db) {
    for (size_t i = 0; i < h.size(); i++)
      if (10 * std::log10(e[i] / e[0] + 1e-300) <= db) return double(i);
    return double(h.size());
  };
  return (when(-25) - when(-5)) / rate * 60 / 20;
}

}  // namespace

TEST(AudrenFx, DelayImpulseResponses) {
  // A line set up for d samples repeats after d - 1 samples; a one-channel
  // delay feeds back at full feedback gain; the low-pass smooths what enters.
  struct tc {
    const char *name;
    audt::delay_block b;
    uint32_t channels, impulse_on;
    std::vector<std::tuple<uint32_t, size_t, float>> expect;  // channel, sample, value
  };
  std::vector<tc> cases;
  {
    audt::delay_block b;
    b.max_channels = b.channels = 1;
    b.ms = 1;
    cases.push_back({"echo only", b, 1, 0, {{0, 0, 0}, {0, 46, 0}, {0, 47, 1000}, {0, 48, 0}, {0, 94, 0}}});
  }
  {
    audt::delay_block b;
    b.max_channels = b.channels = 1;
    b.ms = 1;
    b.feedback = 0.5, b.wet = 0.5, b.dry = 1;
    cases.push_back({"feedback", b, 1, 0, {{0, 0, 1000}, {0, 47, 500}, {0, 94, 250}, {0, 141, 125}, {0, 142, 0}}});
  }
  {
    audt::delay_block b;
    b.max_channels = b.channels = 1;
    b.ms = 2, b.lowpass = 0.5, b.in_gain = 0.5;
    // lp = 0.5 * 0.95: the line receives 0.525 x, then 0.475 of that per sample.
    cases.push_back({"low-pass", b, 1, 0, {{0, 95, 262.5f}, {0, 96, 124.6875f}, {0, 97, 59.2266f}}});
  }
  {
    audt::delay_block b;
    b.ms = 1, b.feedback = 0.5, b.spread = 1;
    // All feedback crosses to the neighbour: 0.5 * 0.98 of channel 0's echo
    // comes back on channel 1.
    cases.push_back({"stereo spread", b, 2, 0, {{0, 47, 1000}, {1, 47, 0}, {0, 94, 0}, {1, 94, 490}}});
  }
  {
    audt::delay_block b;
    b.max_channels = b.channels = 6;
    b.ms = 1, b.feedback = 0.5, b.spread = 1;
    // Six channels halve the cross-feed: channel 2 feeds 0 and 1.
    cases.push_back({"six-channel spread", b, 6, 2, {{0, 94, 245}, {1, 94, 245}, {3, 94, 0}, {2, 94, 0}}});
  }
  for (const tc &c : cases) {
    SCOPED_TRACE(c.name);
    fx d(FX_TYPE_DELAY, c.b.bytes());
    ASSERT_TRUE(d.ready());
    const auto out = d.run(impulse(c.channels, 480, c.impulse_on));
    for (auto [ch, j, v] : c.expect) EXPECT_NEAR(out[ch][j], v, 1e-2) << "channel " << ch << " sample " << j;
  }
}

TEST(AudrenFx, ParameterChangesRetuneOrRestart) {
  audt::delay_block b;
  b.max_channels = b.channels = 1;
  b.ms = 1;
  fx d(FX_TYPE_DELAY, b.bytes());
  auto in = impulse(1, 20);
  d.run(in);  // the impulse is in the line, its echo 27 samples away

  // A new wet gain keeps what the line holds.
  b.wet = 0.5;
  d.update(FX_TYPE_DELAY, b.bytes());
  auto out = d.run(std::vector<std::vector<float>>(1, std::vector<float>(40, 0)));
  EXPECT_NEAR(out[0][27], 500, 1e-2);

  // A new channel layout (the first 16 bytes) starts the lines over.
  d.run(impulse(1, 20));
  b.out[0] = 1;
  d.update(FX_TYPE_DELAY, b.bytes());
  out = d.run(std::vector<std::vector<float>>(1, std::vector<float>(40, 0)));
  EXPECT_EQ(out[0][27], 0);

  // A block that is not applicable keeps the effect as it was.
  audt::delay_block bad = b;
  bad.channels = 4;  // more than its maximum of 1
  d.update(FX_TYPE_DELAY, bad.bytes());
  EXPECT_TRUE(d.ready());
  EXPECT_EQ(d.e.delay.block[0x0E], 1);
}

TEST(AudrenFx, ReverbTailsDecayAsTheirDecayTime) {
  const double rate = 48000;
  for (double decay : {0.5, 1.0, 2.0}) {
    SCOPED_TRACE(decay);
    audt::reverb_block rb;
    rb.max_channels = rb.channels = 1;
    rb.decay_s = decay;
    rb.hf_ratio = 1;  // no high-frequency filter
    rb.early_gain = 0, rb.dry = 0;
    fx rv(FX_TYPE_REVERB, rb.bytes());
    ASSERT_TRUE(rv.ready());
    const double measured = t60(rv.run(impulse(1, size_t(rate * decay * 1.5)))[0], rate);
    EXPECT_NEAR(measured, decay, decay * 0.2) << "reverb";

    audt::i3dl2_block ib;
    ib.max_channels = ib.channels = 1;
    ib.decay = float(decay);
    ib.decay_hf = 1;
    ib.room = 0, ib.reflections = -10000, ib.reverb = 0, ib.dry = 0;
    fx i3(FX_TYPE_I3DL2, ib.bytes());
    ASSERT_TRUE(i3.ready());
    const double m3 = t60(i3.run(impulse(1, size_t(rate * decay * 1.5)))[0], rate);
    EXPECT_NEAR(m3, decay, decay * 0.2) << "I3DL2";
  }
}

TEST(AudrenFx, I3dl2ParametersThatWouldDivideByZero) {
  // Each case would put NaN or infinity into the coefficients; the output
  // stays finite, and a reverb without a decay time keeps no tail.
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  struct tc {
    const char *name;
    float decay, decay_hf, hf_ref, room_hf, density, dry;
    bool silent_tail;
  } cases[] = {
      {"decay time 0", 0, 0.8f, 5000, -100, 100, 1, true},
      {"negative decay time", -1, 0.8f, 5000, -100, 100, 1, true},
      {"decay HF ratio 0", 1.5f, 0, 5000, -100, 100, 1, true},
      {"HF reference 0", 1.5f, 0.8f, 0, -100, 100, 1, true},
      {"NaN everywhere", nan, nan, nan, nan, nan, nan, true},
      {"infinite decay", inf, 0.8f, 5000, -100, 100, 1, false},
  };
  for (const tc &c : cases) {
    SCOPED_TRACE(c.name);
    audt::i3dl2_block b;
    b.decay = c.decay, b.decay_hf = c.decay_hf, b.hf_ref = c.hf_ref, b.room_hf = c.room_hf;
    b.density = c.density, b.dry = c.dry, b.room = 0, b.reflections = -10000;
    fx v(FX_TYPE_I3DL2, b.bytes());
    ASSERT_TRUE(v.ready());
    const fx_i3dl2 &s = v.e.i3dl2;
    for (int k = 0; k < 4; k++)
      EXPECT_TRUE(std::isfinite(s.b0[k]) && std::isfinite(s.b1[k]) && std::isfinite(s.a1[k])) << "line " << k;
    EXPECT_TRUE(std::isfinite(s.b_in) && std::isfinite(s.dry) && std::isfinite(s.early_gain));
    // Pulses for a quarter of a second, then a second of silence.
    std::vector<std::vector<float>> in(2, std::vector<float>(60000, 0));
    for (size_t j = 0; j < 12000; j += 97) in[0][j] = 1000, in[1][j] = -500;
    const auto out = v.run(in);
    for (const auto &ch : out)
      for (size_t j = 0; j < ch.size(); j++) ASSERT_TRUE(std::isfinite(ch[j])) << "sample " << j;
    if (!c.silent_tail) continue;
    // Without a decay only the diffusers ring on, and they die out: three
    // quarters of a second later the output is far below one 16-bit step.
    for (const auto &ch : out)
      for (size_t j = 48000; j < ch.size(); j++) ASSERT_LT(std::fabs(ch[j]), 1e-3) << "sample " << j;
  }
}

TEST(AudrenFx, BypassAndBlocksThatCannotRun) {
  // Through a renderer: a delay on the final mix from buffer 0 to buffer 1.
  struct tc {
    const char *name;
    bool effects_off;
    uint8_t type;
    int8_t in, out;
    uint16_t channels;
    bool copied;   // buffer 1 holds buffer 0's samples
    bool touched;  // buffer 1 differs from what the voice put there
  } cases[] = {
      {"reverb setting off copies", true, FX_TYPE_DELAY, 0, 1, 1, true, true},
      {"delay runs", false, FX_TYPE_DELAY, 0, 1, 1, false, true},
      {"negative output index", false, FX_TYPE_DELAY, 0, -1, 1, false, false},
      {"index past the mix's buffers", false, FX_TYPE_DELAY, 0, 5, 1, false, false},
      {"delay of 5 channels", false, FX_TYPE_DELAY, 0, 1, 5, false, false},
      {"reverb of 3 channels", false, FX_TYPE_REVERB, 0, 1, 3, false, false},
      {"reverb setting off, reverb of 3 channels", true, FX_TYPE_REVERB, 0, 1, 3, false, false},
  };
  for (const tc &c : cases) {
    SCOPED_TRACE(c.name);
    audt::rig r(audt::params(48000, 32));
    r.opts.effects_off = c.effects_off;
    audt::update u;
    u.res = {audt::route(0, 0), audt::route(1, 1)};
    std::vector<int16_t> a(64), b(64, 50);
    for (size_t i = 0; i < a.size(); i++) a[i] = int16_t(100 + i * 10);
    for (int v = 0; v < 2; v++) {
      audt::voice vo;
      vo.is_new = 1;
      vo.res[0] = uint32_t(v);
      const std::vector<int16_t> &d = v ? b : a;
      vo.wb[0].addr = r.place(d);
      vo.wb[0].size = d.size() * 2;
      vo.wb[0].end = 64;
      vo.wb[0].sent = 0;
      u.voices.push_back(vo);
    }
    audt::final_mix(u);
    audt::effect e;
    e.type = c.type;
    e.is_new = 1;
    if (c.type == FX_TYPE_DELAY) {
      audt::delay_block d;
      d.max_channels = 6, d.channels = c.channels, d.in[0] = c.in, d.out[0] = c.out, d.dry = 0.5;
      e.params = d.bytes();
    } else {
      audt::reverb_block d;
      d.max_channels = 4, d.channels = c.channels, d.in[0] = c.in, d.out[0] = c.out;
      e.params = d.bytes();
    }
    u.effects = {e};
    r.send(u);
    r.frame();
    const std::vector<float> f = r.frame();
    bool copied = true, touched = false;
    for (size_t j = 0; j < 32; j++) {
      const float l = f[j * 2] * 32768, rr = f[j * 2 + 1] * 32768;
      copied &= std::fabs(rr - l) < 1e-2f;
      touched |= std::fabs(rr - 50) > 1e-2f;
    }
    EXPECT_EQ(copied, c.copied);
    EXPECT_EQ(touched, c.touched);
  }
}
