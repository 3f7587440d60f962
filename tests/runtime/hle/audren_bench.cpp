// Mixing cost of one audio frame (240 samples at 48 kHz, 5 ms) for 64
// playing voices, on one thread, as a share of real time: the counter
// share_of_real_time is the time to render a frame over the frame's own
// duration (0.05 means 5 % of one core), in the thread's CPU time. The
// reference is a plain mixing loop over the same 64 voices (decode, resample,
// filter, mix into the two output buffers), with none of the renderer's
// command lists, state or depop.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "hle/audren_core.h"
#include "hle/audren_fx.h"
#include "hle/audren_render.h"
#include "hle/audren_update.h"
#include "runtime/hle/audren_fixture.h"
#include "support/bench_ratio.h"

namespace {

// Guest address that stands for byte 0 of session::guest; place() hands out addresses as this base
// plus an offset.
const uint64_t kBase = 0x7240000000ull;
// One frame is 240 / 48000 = 0.005 s of sound, the duration that the real-time share is taken
// against.
const uint32_t kRate = 48000, kFrame = 240;

enum effects_kind { NO_EFFECTS, DELAY_AND_REVERB, DELAY_AND_I3DL2 };

// One renderer with its guest memory. The sample addresses given to the core are translated
// through guest.data(), so the vector must keep its size for as long as the session renders.
struct session {
  std::vector<uint8_t> guest = std::vector<uint8_t>(4 << 20);
  size_t used = 0;
  audren_core core;
  audren_render_opts opts = {false, -1, false};

  // Copies n bytes into guest memory and returns their guest address. The caller keeps the total
  // within the 4 MiB: the constructor places 192000, 32000 and 32 bytes, at offsets 0, 192000 and
  // 224000.
  uint64_t place(const void *p, size_t n) {
    // Rounds up to a multiple of 64: 1 becomes 64, while 64 stays 64.
    used = (used + 63) & ~size_t{63};
    memcpy(guest.data() + used, p, n);
    const uint64_t at = kBase + used;
    used += n;
    return at;
  }

  // 64 voices as a game's scene might play them: a third PCM at the output
  // rate, a third PCM at 32 kHz with pitch, a third ADPCM; every fourth one
  // filtered, every eighth one stereo; all looping, into a sub-mix that the
  // first effect runs on and that sends to the final mix with the second.
  explicit session(effects_kind fx) {
    audren_params p = {};
    p.sample_rate = kRate;
    p.samples_per_frame = kFrame;
    p.mix_buffers = 24;
    p.sub_mixes = 1;
    p.voices = 64;
    p.sinks = 1;
    p.effects = 2;
    p.revision = audt::revision('8');
    const audren_mem mem = {kBase, kBase + guest.size(), guest.data()};
    char why[128];
    audren_core_init(&core, &p, &mem, why, sizeof why);
    core.state = 0;

    std::vector<int16_t> pcm(48000 * 2);
    // The peak is at most 8000 + 3000 = 11000, so the cast to 16 bits never overflows. plain_mixer
    // repeats this formula, and the two must stay equal for the comparison to hold.
    for (size_t i = 0; i < pcm.size(); i++) pcm[i] = int16_t(8000 * std::sin(i * 0.031) + 3000 * std::sin(i * 0.2));
    const uint64_t pcm_at = place(pcm.data(), pcm.size() * 2);
    std::vector<uint8_t> adpcm(8 * 4000);
    // Every eighth byte is a frame header with the predictor (0 to 7 in turn) in the high nibble
    // and the scale 6 in the low one: byte 8 is 0x16. The seven bytes after it are sample nibbles.
    for (size_t i = 0; i < adpcm.size(); i++) adpcm[i] = uint8_t(i % 8 == 0 ? (i / 8 % 8) << 4 | 6 : i * 37);
    const uint64_t adpcm_at = place(adpcm.data(), adpcm.size());
    const int16_t coefs[16] = {0, 0, 2048, 0, 3584, -1536, 3072, -1024, 1536, 512, 3900, -1850, 2560, -512, 1000, 500};
    const uint64_t coef_at = place(coefs, sizeof coefs);

    audt::update u;
    uint32_t res = 0;
    for (int v = 0; v < 64; v++) {
      audt::voice vo;
      vo.is_new = 1;
      vo.mix = 1;
      vo.volume = 0.3f;
      vo.channels = v % 8 == 7 ? 2 : 1;
      // Each channel takes its own number from res, which runs on across voices, so no two
      // channels share a route.
      for (uint32_t c = 0; c < vo.channels; c++) {
        vo.res[c] = res;
        u.res.push_back(audt::route(res++, c, 0.7f));
      }
      // A stereo PCM source lasts one second, or 200 frames, and the benchmark may run far longer;
      // without looping, later iterations would time voices that have ended.
      vo.wb[0].loop = 1;
      vo.wb[0].loop_count = -1;
      vo.wb[0].sent = 0;
      switch (v % 3) {
        case 0:
          // size counts bytes and end counts samples per channel: 192000 bytes are 96000 samples
          // in mono, but 48000 in stereo.
          vo.wb[0].addr = pcm_at, vo.wb[0].size = pcm.size() * 2, vo.wb[0].end = int32_t(pcm.size() / vo.channels);
          break;
        case 1:
          vo.rate = 32000, vo.pitch = 1.0f + 0.01f * v;
          vo.wb[0].addr = pcm_at, vo.wb[0].size = pcm.size() * 2, vo.wb[0].end = int32_t(pcm.size() / vo.channels);
          break;
        default:
          // Sets the voice back to mono even where v % 8 is 7, as for voices 23 and 47;
          // plain_mixer does the same. The 4000 frames of 14 samples give an end of 56000.
          vo.format = 6, vo.channels = 1, vo.coef = coef_at;
          vo.wb[0].addr = adpcm_at, vo.wb[0].size = adpcm.size(), vo.wb[0].end = int32_t(adpcm.size() / 8 * 14);
      }
      // Coefficients in units of 1/16384, in the order b0, b1, b2, a0, a1 that plain_mixer scales
      // to floats: 6000 is about 0.366.
      if (v % 4 == 0) vo.bq[0] = {1, {6000, 12000, 6000, 20000, -8000}};
      u.voices.push_back(vo);
    }
    audt::mix fin, sub;
    sub.dest = 0;
    sub.matrix[0][0] = sub.matrix[1][1] = 1;
    // The order matters: fin is mix 0 and sub is mix 1, the numbers used by vo.mix, sub.dest and
    // the effects.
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
    // The only update in a session's life. Every frame after it is rendered from the state it
    // leaves, so no update cost enters the timing.
    audren_update(&core, in.data(), in.size(), out.data(), out.size());
  }
  ~session() { audren_core_free(&core); }
};

void mix_frames(benchmark::State &state, effects_kind fx) {
  session s(fx);
  // Untimed warm-up. Fifty frames are 250 ms, well past the 80 ms (16 frames) of the delay effect,
  // so its echoes are already sounding when timing starts. The frame count is advanced here by
  // hand after each render, as in the timed loop.
  for (int warm = 0; warm < 50; warm++) audren_render_frame(&s.core, &s.opts), s.core.frames_rendered++;
  for (auto _ : state) {
    audren_render_frame(&s.core, &s.opts);
    s.core.frames_rendered++;
    benchmark::DoNotOptimize(s.core.out[0]);
  }
  const double frame_s = double(kFrame) / kRate;
  // kIsRate divides the seconds of sound by the CPU time and kInvert turns the result over: 1000
  // iterations are 5 s of sound, and if they take 0.25 s, the rate is 20 and the counter shows
  // 0.05.
  state.counters["share_of_real_time"] = benchmark::Counter(double(state.iterations()) * frame_s,
                                                            benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The plain loop's voices: the same sources, rates, pitches, filters and
// channel counts as the session's.
struct plain_voice {
  // A voice has either pcm or adpcm set; render() chooses the decoder by whether adpcm is null.
  const int16_t *pcm = nullptr;
  const uint8_t *adpcm = nullptr;
  uint32_t frames = 0, channels = 1;  // frames: samples per channel in the source
  double step = 1, pos = 0;           // source samples per output sample
  bool filtered = false;
  // z holds the filter's two delayed values for each channel; hist, below, holds the last two
  // decoded ADPCM samples, newest first.
  float b[3] = {}, a[2] = {}, z[2][2] = {};
  int32_t hist[2] = {};
};

// The voices point into this object's own pcm and adpcm vectors, so it is built in place and not
// copied.
struct plain_mixer {
  std::vector<int16_t> pcm = std::vector<int16_t>(48000 * 2);
  std::vector<uint8_t> adpcm = std::vector<uint8_t>(8 * 4000);
  const int16_t coefs[16] = {0, 0, 2048, 0, 3584, -1536, 3072, -1024, 1536, 512, 3900, -1850, 2560, -512, 1000, 500};
  plain_voice voices[64];
  float mix[2][kFrame] = {}, out[2][kFrame] = {}, src[kFrame + 1] = {};

  plain_mixer() {
    for (size_t i = 0; i < pcm.size(); i++) pcm[i] = int16_t(8000 * std::sin(i * 0.031) + 3000 * std::sin(i * 0.2));
    for (size_t i = 0; i < adpcm.size(); i++) adpcm[i] = uint8_t(i % 8 == 0 ? (i / 8 % 8) << 4 | 6 : i * 37);
    for (int v = 0; v < 64; v++) {
      plain_voice &p = voices[v];
      p.channels = v % 8 == 7 ? 2 : 1;
      p.frames = uint32_t(pcm.size() / p.channels);
      if (v % 3 == 0) p.pcm = pcm.data();
      // Voice 1 steps 0.667 * 1.01 = 0.673 source samples per output sample and voice 61 steps
      // 1.073, so both upsampling and downsampling occur.
      if (v % 3 == 1) p.pcm = pcm.data(), p.step = 32000.0 / kRate * (1.0f + 0.01f * v);
      if (v % 3 == 2) p.adpcm = adpcm.data(), p.channels = 1, p.frames = uint32_t(adpcm.size() / 8 * 14);
      if (v % 4 == 0) {
        const float q = 1.0f / 16384;
        p.filtered = true;
        p.b[0] = 6000 * q, p.b[1] = 12000 * q, p.b[2] = 6000 * q, p.a[0] = 20000 * q, p.a[1] = -8000 * q;
      }
    }
  }

  // Decodes sample number at, using the two samples decoded before it, so calls must follow source
  // order. Sample 20 is in the second frame (byte 8) with n = 6: the high nibble of that frame's
  // byte 4.
  int16_t adpcm_sample(plain_voice &p, uint32_t at) {
    const uint8_t *frame = p.adpcm + at / 14 * 8;
    const uint32_t n = at % 14;
    const int scale = frame[0] & 15, pred = frame[0] >> 4;
    int nib = (frame[1 + n / 2] >> (n % 2 ? 0 : 4)) & 15;
    // Sign-extends the nibble: 15 becomes -1 and 8 becomes -8.
    if (nib >= 8) nib -= 16;
    // The sum has 11 fractional bits, so a coefficient of 2048 means 1.0, and adding 1024 before
    // the shift rounds to nearest.
    int32_t s = ((nib << scale) << 11) + coefs[pred * 2] * p.hist[0] + coefs[pred * 2 + 1] * p.hist[1];
    s = std::clamp((s + 1024) >> 11, -32768, 32767);
    p.hist[1] = p.hist[0], p.hist[0] = s;
    return int16_t(s);
  }

  void render() {
    memset(mix, 0, sizeof mix);
    for (plain_voice &p : voices)
      for (uint32_t c = 0; c < p.channels; c++) {
        for (uint32_t i = 0; i < kFrame; i++) {
          const double at = p.pos + i * p.step;
          // m wraps to 0 after the last sample, so the interpolation blends the loop's end into
          // its start.
          const uint32_t n = uint32_t(at) % p.frames, m = (n + 1) % p.frames;
          if (p.adpcm) {
            // ADPCM voices have step 1 and one channel, so n moves on by exactly one and each
            // sample is decoded once, as the history needs.
            src[i] = adpcm_sample(p, n);
          } else {
            // At position 2.25, f is 0.25: three quarters of sample 2 plus one quarter of sample
            // 3.
            const float f = float(at - std::floor(at));
            src[i] = p.pcm[n * p.channels + c] * (1 - f) + p.pcm[m * p.channels + c] * f;
          }
        }
        if (p.filtered)
          for (uint32_t i = 0; i < kFrame; i++) {
            const float y = p.b[0] * src[i] + p.z[c][0];
            // Reads z[c][1] from the previous sample, so this must come before the next line
            // overwrites it.
            p.z[c][0] = p.b[1] * src[i] + p.a[0] * y + p.z[c][1];
            p.z[c][1] = p.b[2] * src[i] + p.a[1] * y;
            src[i] = y;
          }
        const float gain = 0.3f * 0.7f;
        for (uint32_t i = 0; i < kFrame; i++) mix[c][i] += src[i] * gain;
      }
    // Positions move only after all channels are read; otherwise a stereo voice's second channel
    // would run a frame ahead. ADPCM position 55920 plus 240 wraps to 160.
    for (plain_voice &p : voices) p.pos = std::fmod(p.pos + kFrame * p.step, double(p.frames));
    // Clamped once, after the sum: 64 voices peaking at 11000 with gain 0.21 could reach about
    // 148000.
    for (int c = 0; c < 2; c++)
      for (uint32_t i = 0; i < kFrame; i++) out[c][i] = std::clamp(mix[c][i], -32768.0f, 32767.0f);
  }
};

void BM_Mix64VoicesPlainLoop(benchmark::State &state) {
  plain_mixer m;
  for (int warm = 0; warm < 50; warm++) m.render();
  for (auto _ : state) {
    m.render();
    benchmark::DoNotOptimize(m.out[0][0]);
  }
}

void BM_Mix64Voices(benchmark::State &state) { mix_frames(state, NO_EFFECTS); }
void BM_Mix64VoicesDelayAndReverb(benchmark::State &state) { mix_frames(state, DELAY_AND_REVERB); }
void BM_Mix64VoicesDelayAndI3dl2(benchmark::State &state) { mix_frames(state, DELAY_AND_I3DL2); }

}  // namespace

// In microseconds, a frame's real-time limit is 5000.
BENCHMARK(BM_Mix64VoicesPlainLoop)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Mix64Voices)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Mix64VoicesDelayAndReverb)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Mix64VoicesDelayAndI3dl2)->Unit(benchmark::kMicrosecond);
int main(int argc, char **argv) {
  // The pair is matched by name, reference first, so the strings must follow any renaming of the
  // benchmark functions.
  bench_ratio_main(argc, argv, {{"BM_Mix64VoicesPlainLoop", "BM_Mix64Voices"}});
  return 0;
}
