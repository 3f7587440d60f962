// Mixing cost of one audio frame (240 samples at 48 kHz, 5 ms) for 24 and
// for 64 playing voices, on one thread, as a share of real time: the counter
// share_of_real_time is the time to render a frame over the frame's own
// duration (0.05 means 5 % of one core), in the thread's CPU time. The
// reference is a plain integer mixer over the same voices (decode,
// resample, filter, mix into the two output buffers), with none of the
// renderer's command lists, state or depop.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "hle/audio/audren_core.h"
#include "hle/audio/audren_fx.h"
#include "hle/audio/audren_render.h"
#include "hle/audio/audren_update.h"
#include "runtime/hle/audio/audren_fixture.h"
#include "support/bench_ratio.h"

namespace {

const uint64_t kBase = 0x7240000000ull;
const uint32_t kRate = 48000, kFrame = 240;

enum effects_kind { NO_EFFECTS, DELAY_AND_REVERB, DELAY_AND_I3DL2 };

struct session {
  std::vector<uint8_t> guest = std::vector<uint8_t>(4 << 20);
  size_t used = 0;
  audren_core core;
  audren_render_opts opts = {false, -1, false};

  uint64_t place(const void *p, size_t n) {
    used = (used + 63) & ~size_t{63};
    memcpy(guest.data() + used, p, n);
    const uint64_t at = kBase + used;
    used += n;
    return at;
  }

  // `voices` voices as a game's scene might play them: a third PCM at the output
  // rate, a third PCM at 32 kHz with pitch, a third ADPCM; every fourth one
  // filtered, every eighth one stereo; all looping, into a sub-mix that the
  // first effect runs on and that sends to the final mix with the second.
  session(effects_kind fx, int voices) {
    audren_params p = {};
    p.sample_rate = kRate;
    p.samples_per_frame = kFrame;
    p.mix_buffers = 24;
    p.sub_mixes = 1;
    // Room for one channel resource per voice channel: the stereo voices
    // take two, and resources beyond the voice count would share another
    // voice's channel state.
    p.voices = uint32_t(voices + voices / 8 + 1);
    p.sinks = 1;
    p.effects = 2;
    p.revision = audt::revision('8');
    const audren_mem mem = {kBase, kBase + guest.size(), guest.data()};
    char why[128];
    audren_core_init(&core, &p, &mem, why, sizeof why);
    core.state = 0;

    std::vector<int16_t> pcm(48000 * 2);
    for (size_t i = 0; i < pcm.size(); i++) pcm[i] = int16_t(8000 * std::sin(i * 0.031) + 3000 * std::sin(i * 0.2));
    const uint64_t pcm_at = place(pcm.data(), pcm.size() * 2);
    std::vector<uint8_t> adpcm(8 * 4000);
    for (size_t i = 0; i < adpcm.size(); i++) adpcm[i] = uint8_t(i % 8 == 0 ? (i / 8 % 8) << 4 | 6 : i * 37);
    const uint64_t adpcm_at = place(adpcm.data(), adpcm.size());
    const int16_t coefs[16] = {0, 0, 2048, 0, 3584, -1536, 3072, -1024, 1536, 512, 3900, -1850, 2560, -512, 1000, 500};
    const uint64_t coef_at = place(coefs, sizeof coefs);

    audt::update u;
    uint32_t res = 0;
    for (int v = 0; v < voices; v++) {
      audt::voice vo;
      vo.is_new = 1;
      vo.mix = 1;
      vo.volume = 0.3f;
      vo.channels = v % 8 == 7 ? 2 : 1;
      for (uint32_t c = 0; c < vo.channels; c++) {
        vo.res[c] = res;
        u.res.push_back(audt::route(res++, c, 0.7f));
      }
      vo.wb[0].loop = 1;
      vo.wb[0].loop_count = -1;
      vo.wb[0].sent = 0;
      switch (v % 3) {
        case 0:
          vo.wb[0].addr = pcm_at, vo.wb[0].size = pcm.size() * 2, vo.wb[0].end = int32_t(pcm.size() / vo.channels);
          break;
        case 1:
          vo.rate = 32000, vo.pitch = 1.0f + 0.01f * v;
          vo.wb[0].addr = pcm_at, vo.wb[0].size = pcm.size() * 2, vo.wb[0].end = int32_t(pcm.size() / vo.channels);
          break;
        default:
          vo.format = 6, vo.channels = 1, vo.coef = coef_at;
          vo.wb[0].addr = adpcm_at, vo.wb[0].size = adpcm.size(), vo.wb[0].end = int32_t(adpcm.size() / 8 * 14);
      }
      if (v % 4 == 0) vo.bq[0] = {1, {6000, 12000, 6000, 20000, -8000}};
      u.voices.push_back(vo);
    }
    audt::mix fin, sub;
    sub.dest = 0;
    sub.matrix[0][0] = sub.matrix[1][1] = 1;
    u.mixes = {fin, sub};
    u.sinks = {audt::sink{}};
    if (fx != NO_EFFECTS) {
      audt::delay_block d;
      d.ms = 80, d.feedback = 0.4, d.wet = 0.5, d.dry = 1, d.spread = 0.3, d.lowpass = 0.2;
      audt::effect first, second;
      first.type = FX_TYPE_DELAY, first.is_new = 1, first.mix = 1, first.params = d.bytes();
      second.is_new = 1, second.mix = 0;
      if (fx == DELAY_AND_REVERB) {
        second.type = FX_TYPE_REVERB, second.params = audt::reverb_block{}.bytes();
      } else {
        second.type = FX_TYPE_I3DL2, second.params = audt::i3dl2_block{}.bytes();
      }
      u.effects = {first, second};
    }
    const std::vector<uint8_t> in = u.bytes();
    std::vector<uint8_t> out(0x4000);
    audren_update(&core, in.data(), in.size(), out.data(), out.size());
  }
  ~session() { audren_core_free(&core); }
};

void mix_frames(benchmark::State &state, effects_kind fx, int voices) {
  session s(fx, voices);
  for (int warm = 0; warm < 50; warm++) audren_render_frame(&s.core, &s.opts), s.core.frames_rendered++;
  for (auto _ : state) {
    audren_render_frame(&s.core, &s.opts);
    s.core.frames_rendered++;
    benchmark::DoNotOptimize(s.core.out[0]);
  }
  const double frame_s = double(kFrame) / kRate;
  state.counters["share_of_real_time"] = benchmark::Counter(double(state.iterations()) * frame_s,
                                                            benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The plain mixer's voices: the same sources, rates, pitches, filters and
// channel counts as the session's, mixed the way a lean integer mixer does
// it: positions in 16.16 fixed point that wrap by a compare, linear
// interpolation, ADPCM decoded in order, a Q14 biquad and Q15 gains into
// 32-bit sums. No floating point and no division in the per-sample work.
struct plain_voice {
  const int16_t *pcm = nullptr;
  const uint8_t *adpcm = nullptr;
  uint32_t frames = 0, channels = 1;  // frames: samples per channel in the source
  uint32_t step = 1 << 16;            // source samples per output sample, 16.16
  uint64_t pos = 0;                   // 16.16
  uint32_t adpcm_frame = 0, adpcm_nib = 0;
  bool filtered = false;
  int32_t b[3] = {}, a[2] = {};
  int64_t z[2][2] = {};
  int32_t hist[2] = {};
};

struct plain_mixer {
  std::vector<int16_t> pcm = std::vector<int16_t>(48000 * 2);
  std::vector<uint8_t> adpcm = std::vector<uint8_t>(8 * 4000);
  const int16_t coefs[16] = {0, 0, 2048, 0, 3584, -1536, 3072, -1024, 1536, 512, 3900, -1850, 2560, -512, 1000, 500};
  plain_voice voices[64];
  int count;
  int32_t mix[2][kFrame] = {}, src[kFrame] = {};
  int16_t out[2][kFrame] = {};

  explicit plain_mixer(int n) : count(n) {
    for (size_t i = 0; i < pcm.size(); i++) pcm[i] = int16_t(8000 * std::sin(i * 0.031) + 3000 * std::sin(i * 0.2));
    for (size_t i = 0; i < adpcm.size(); i++) adpcm[i] = uint8_t(i % 8 == 0 ? (i / 8 % 8) << 4 | 6 : i * 37);
    for (int v = 0; v < 64; v++) {
      plain_voice &p = voices[v];
      p.channels = v % 8 == 7 ? 2 : 1;
      p.frames = uint32_t(pcm.size() / p.channels);
      if (v % 3 == 0) p.pcm = pcm.data();
      if (v % 3 == 1) p.pcm = pcm.data(), p.step = uint32_t(32000.0 / kRate * (1.0f + 0.01f * v) * 65536);
      if (v % 3 == 2) p.adpcm = adpcm.data(), p.channels = 1, p.frames = uint32_t(adpcm.size() / 8 * 14);
      if (v % 4 == 0) {
        p.filtered = true;
        p.b[0] = 6000, p.b[1] = 12000, p.b[2] = 6000, p.a[0] = 20000, p.a[1] = -8000;
      }
    }
  }

  // The next sample of an ADPCM voice, frames of 8 bytes holding 14 samples.
  int32_t adpcm_next(plain_voice &p) {
    const uint8_t *frame = p.adpcm + p.adpcm_frame * 8;
    const uint32_t n = p.adpcm_nib;
    const int scale = frame[0] & 15, pred = frame[0] >> 4;
    int nib = (frame[1 + n / 2] >> (n & 1 ? 0 : 4)) & 15;
    if (nib >= 8) nib -= 16;
    int32_t s = ((nib << scale) << 11) + coefs[pred * 2] * p.hist[0] + coefs[pred * 2 + 1] * p.hist[1];
    s = std::clamp((s + 1024) >> 11, -32768, 32767);
    p.hist[1] = p.hist[0], p.hist[0] = s;
    if (++p.adpcm_nib == 14) {
      p.adpcm_nib = 0;
      if (++p.adpcm_frame * 14 >= p.frames) p.adpcm_frame = 0;
    }
    return s;
  }

  void render() {
    memset(mix, 0, sizeof mix);
    const int32_t gain = int32_t(0.3 * 0.7 * 32768);
    for (int v = 0; v < count; v++) {
      plain_voice &p = voices[v];
      const uint64_t wrap = uint64_t(p.frames) << 16;
      for (uint32_t c = 0; c < p.channels; c++) {
        if (p.adpcm) {
          for (uint32_t i = 0; i < kFrame; i++) src[i] = adpcm_next(p);
        } else {
          uint64_t at = p.pos;
          for (uint32_t i = 0; i < kFrame; i++) {
            const uint32_t n = uint32_t(at >> 16), f = uint32_t(at & 0xFFFF);
            const uint32_t m = n + 1 == p.frames ? 0 : n + 1;
            const int32_t s0 = p.pcm[n * p.channels + c], s1 = p.pcm[m * p.channels + c];
            src[i] = s0 + ((s1 - s0) * int32_t(f >> 1) >> 15);  // fits 32 bits
            at += p.step;
            if (at >= wrap) at -= wrap;
          }
        }
        if (p.filtered) {
          int64_t z0 = p.z[c][0], z1 = p.z[c][1];
          for (uint32_t i = 0; i < kFrame; i++) {
            const int64_t x = src[i], y = (p.b[0] * x + z0) >> 14;
            z0 = p.b[1] * x + p.a[0] * y + z1;
            z1 = p.b[2] * x + p.a[1] * y;
            src[i] = int32_t(std::clamp<int64_t>(y, -32768, 32767));
          }
          p.z[c][0] = z0, p.z[c][1] = z1;
        }
        for (uint32_t i = 0; i < kFrame; i++) mix[c][i] += src[i] * gain >> 15;
      }
      if (!p.adpcm) {
        p.pos += uint64_t(kFrame) * p.step;
        while (p.pos >= wrap) p.pos -= wrap;
      }
    }
    for (int c = 0; c < 2; c++)
      for (uint32_t i = 0; i < kFrame; i++) out[c][i] = int16_t(std::clamp(mix[c][i], -32768, 32767));
  }
};

void BM_MixVoicesPlainIntegerMixer(benchmark::State &state) {
  plain_mixer m(int(state.range(0)));
  for (int warm = 0; warm < 50; warm++) m.render();
  for (auto _ : state) {
    m.render();
    benchmark::DoNotOptimize(m.out[0][0]);
  }
}

void BM_MixVoices(benchmark::State &state) { mix_frames(state, NO_EFFECTS, int(state.range(0))); }
void BM_Mix64VoicesDelayAndReverb(benchmark::State &state) { mix_frames(state, DELAY_AND_REVERB, 64); }
void BM_Mix64VoicesDelayAndI3dl2(benchmark::State &state) { mix_frames(state, DELAY_AND_I3DL2, 64); }

}  // namespace

BENCHMARK(BM_MixVoicesPlainIntegerMixer)->Arg(24)->Arg(64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MixVoices)->Arg(24)->Arg(64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Mix64VoicesDelayAndReverb)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Mix64VoicesDelayAndI3dl2)->Unit(benchmark::kMicrosecond);
int main(int argc, char **argv) {
  bench_ratio_main(argc, argv,
                   {{"BM_MixVoicesPlainIntegerMixer/24", "BM_MixVoices/24"},
                    {"BM_MixVoicesPlainIntegerMixer/64", "BM_MixVoices/64"}});
  return 0;
}
