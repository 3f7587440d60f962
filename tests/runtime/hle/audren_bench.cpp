// Mixing cost of one audio frame (240 samples at 48 kHz, 5 ms) for 64
// playing voices, on one thread, as a share of real time: the counter
// share_of_real_time is the time to render a frame over the frame's own
// duration (0.05 means 5 % of one core), in the thread's CPU time.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "hle/audren_core.h"
#include "hle/audren_fx.h"
#include "hle/audren_render.h"
#include "hle/audren_update.h"
#include "runtime/hle/audren_fixture.h"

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
    for (size_t i = 0; i < pcm.size(); i++) pcm[i] = int16_t(8000 * std::sin(i * 0.031) + 3000 * std::sin(i * 0.2));
    const uint64_t pcm_at = place(pcm.data(), pcm.size() * 2);
    std::vector<uint8_t> adpcm(8 * 4000);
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

void mix_frames(benchmark::State &state, effects_kind fx) {
  session s(fx);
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

void BM_Mix64Voices(benchmark::State &state) { mix_frames(state, NO_EFFECTS); }
void BM_Mix64VoicesDelayAndReverb(benchmark::State &state) { mix_frames(state, DELAY_AND_REVERB); }
void BM_Mix64VoicesDelayAndI3dl2(benchmark::State &state) { mix_frames(state, DELAY_AND_I3DL2); }

}  // namespace

BENCHMARK(BM_Mix64Voices)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Mix64VoicesDelayAndReverb)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Mix64VoicesDelayAndI3dl2)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
