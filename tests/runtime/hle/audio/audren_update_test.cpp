// The renderer's update request: how the game's buffer is read into the
// records and what the response answers.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "runtime/hle/audio/audren_rig.h"

using audt::rd32;
using audt::rd64;
using audt::rig;

namespace {

// A voice playing one PCM wave buffer of a constant from the arena.
audt::voice pcm_voice(rig &r, uint32_t samples) { return audt::pcm_voice(r, std::vector<int16_t>(samples, 1000)); }

}  // namespace

TEST(AudrenUpdate, ResponseLayout) {
  rig r;
  audt::update u;
  u.pools = {1, 2, 4, 7};
  u.voices.resize(2);
  u.voices[0].in_use = 0;
  u.voices[1].is_new = 1;
  audt::effect on, off;
  on.type = 3, on.enabled = 1, off.type = 4, off.enabled = 0;
  u.effects = {on, off};
  audt::final_mix(u);
  const std::vector<uint8_t> out = r.send(u);

  // Pools, voices, effects and sinks follow each other from 0x40; the
  // behaviour and render info close the response.
  const size_t pools = 0x40, voices = pools + 4 * 16, effects = voices + 2 * 16, sinks = effects + 2 * 16;
  const size_t total = sinks + 1 * 32 + 176 + 16;
  EXPECT_EQ(rd32(out, 0x00), audt::revision('8'));
  EXPECT_EQ(rd32(out, 0x04), 176u);
  EXPECT_EQ(rd32(out, 0x08), 4u * 16);
  EXPECT_EQ(rd32(out, 0x0C), 8u * 16);  // the voice capacity, not the entries sent
  EXPECT_EQ(rd32(out, 0x14), 2u * 16);
  EXPECT_EQ(rd32(out, 0x1C), 32u);
  EXPECT_EQ(rd32(out, 0x20), 0u);
  EXPECT_EQ(rd32(out, 0x28), 16u);
  EXPECT_EQ(rd32(out, 0x3C), total);
  const uint32_t answered[] = {1, 3, 5, 7};
  for (int i = 0; i < 4; i++) EXPECT_EQ(rd32(out, pools + i * 16), answered[i]) << "pool " << i;
  EXPECT_EQ(out[effects], 3);
  EXPECT_EQ(out[effects + 16], 4);
  EXPECT_EQ(rd64(out, total - 16), 0u);  // frames rendered
  for (size_t i = total; i < out.size(); i++) ASSERT_EQ(out[i], 0) << "byte " << i << " past the response";

  r.core.frames_rendered = 77;
  u.perf_size = 0x30;
  const std::vector<uint8_t> with_perf = r.send(u);
  EXPECT_EQ(rd32(with_perf, 0x20), 16u);
  EXPECT_EQ(rd32(with_perf, 0x3C), total + 16);
  EXPECT_EQ(rd64(with_perf, total), 77u);
}

TEST(AudrenUpdate, EmptyVoiceSectionPutsEffectsAfterPools) {
  rig r;
  audt::update u;
  u.pools = {2};
  audt::effect e;
  e.enabled = 1;
  u.effects = {e};
  const std::vector<uint8_t> out = r.send(u);
  EXPECT_EQ(rd32(out, 0x0C), 8u * 16);
  EXPECT_EQ(out[0x40 + 16], 3);
}

TEST(AudrenUpdate, NewVoiceAnswersZerosThenItsChannelCounts) {
  rig r;
  audt::update u = audt::alone(pcm_voice(r, 1000));
  const size_t entry = 0x40;
  EXPECT_EQ(rd64(r.send(u), entry), 0u);
  r.frame();
  u.voices[0].is_new = 0;
  u.voices[0].wb[0].sent = 1;
  const std::vector<uint8_t> out = r.send(u);
  EXPECT_EQ(rd64(out, entry), 240u);    // played sample count
  EXPECT_EQ(rd32(out, entry + 8), 0u);  // consumed buffers
  for (int i = 0; i < 4; i++) r.frame();
  const std::vector<uint8_t> done = r.send(u);
  EXPECT_EQ(rd64(done, entry), 1000u);
  EXPECT_EQ(rd32(done, entry + 8), 1u);
}

TEST(AudrenUpdate, SectionsThatDoNotFitAreEmpty) {
  // Each case damages header words; what still applies shows which sections
  // were read. The input vector is exactly the game's buffer, so the
  // AddressSanitizer build catches any read past it.
  struct tc {
    const char *name;
    std::vector<std::pair<size_t, uint32_t>> words;  // header words to overwrite
    bool voice_used;                                 // the voice record was taken
    bool mix_used;                                   // the final mix was taken
    bool sink_used;
  } cases[] = {
      {"intact", {}, true, true, true},
      {"voice section past the end", {{0x0C, 0x7FFFFFF0}}, false, true, true},
      {"pool section past the end", {{0x08, 0xFFFFFFF0}}, false, true, true},
      // 32-bit sums of these sizes would wrap round to the real voice offset.
      {"front sizes wrap a 32-bit sum", {{0x04, 0x80000010}, {0x08, 0x80000000}}, false, true, true},
      {"total size beyond the buffer", {{0x3C, 0x00100000}}, true, false, false},
      {"performance larger than the total", {{0x20, 0xFFFFFFFF}}, true, false, false},
      {"sinks larger than the buffer", {{0x1C, 0x7FFFFFFF}}, true, false, false},
      {"mixes reach back before the buffer", {{0x18, 0xFFFFFF00}}, true, false, true},
  };
  for (const tc &c : cases) {
    SCOPED_TRACE(c.name);
    rig r;
    audt::update u;
    u.voices = {pcm_voice(r, 100)};
    audt::final_mix(u);
    std::vector<uint8_t> in = u.bytes();
    for (auto [at, value] : c.words) memcpy(in.data() + at, &value, 4);
    std::vector<uint8_t> out(0x4000);
    audren_update(&r.core, in.data(), in.size(), out.data(), out.size());
    EXPECT_EQ(r.core.voices[0].in_use != 0, c.voice_used);
    EXPECT_EQ(r.core.mixes[0].in_use != 0, c.mix_used);
    EXPECT_EQ(r.core.sink.in_use != 0, c.sink_used);
  }
  rig r;
  for (size_t size : {0, 1, 0x3F, 0x40}) {
    std::vector<uint8_t> in(size, 0xFF), out(0x400);
    audren_update(&r.core, in.data(), in.size(), out.data(), out.size());
  }
}

TEST(AudrenUpdate, ShortOutputEndsEachWalkAndKeepsRenderInfoOut) {
  audt::update u;
  u.pools = {2, 2};
  u.voices.resize(3);
  audt::effect e;
  e.enabled = 1;
  u.effects = {e, e};
  // Full response: 0x40 + 2*16 + 3*16 + 2*16 + 32 + 192 bytes.
  const size_t total = 0x40 + 32 + 48 + 32 + 32 + 192;
  struct tc {
    size_t out_size;
    int pools_written, effects_written;
    bool render_info;
  } cases[] = {
      {0x40, 0, 0, false},
      {0x40 + 16, 1, 0, false},
      {0x40 + 32 + 40, 2, 0, false},  // cuts the voice walk: the effects never start
      {0x40 + 32 + 48 + 16, 2, 1, false},
      {total - 1, 2, 2, false},
      {total, 2, 2, true},
  };
  for (const tc &c : cases) {
    SCOPED_TRACE(c.out_size);
    rig r;
    r.core.frames_rendered = 5;
    std::vector<uint8_t> in = u.bytes(), out(total + 64, 0xEE);
    audren_update(&r.core, in.data(), in.size(), out.data(), c.out_size);
    int pools = 0, effects = 0;
    for (size_t at = 0x40; at < 0x40 + 32; at += 16) pools += rd32(out, at) == 3;
    for (size_t at = 0x40 + 32 + 48; at < 0x40 + 32 + 48 + 32; at += 16) effects += out[at] == 3;
    EXPECT_EQ(pools, c.pools_written);
    EXPECT_EQ(effects, c.effects_written);
    EXPECT_EQ(rd64(out, total - 16) == 5, c.render_info);
    for (size_t i = c.out_size; i < out.size(); i++) ASSERT_EQ(out[i], 0xEE) << "wrote past the buffer at " << i;
  }
}

TEST(AudrenUpdate, RevisionDigitChoosesTheMixForm) {
  for (char digit : {'5', '6', '7', '9'}) {
    SCOPED_TRACE(digit);
    audren_params p = audt::params();
    p.revision = audt::revision(digit);
    rig r(p);
    audt::update u;
    u.changed_mix_form = true;
    audt::mix m;
    m.id = 2;
    m.volume = 0.5f;
    u.mixes = {m};
    r.send(u);
    if (digit >= '7') {
      EXPECT_EQ(r.core.mixes[2].in_use, 1);
      EXPECT_EQ(r.core.mixes[2].volume, 0.5f);
      EXPECT_EQ(r.core.mixes[0].buf, nullptr) << "mix 0 is not listed";
    } else {
      // The same bytes as plain entries: the head is read as mix 0.
      EXPECT_EQ(r.core.mixes[2].buf, nullptr);
      uint32_t bits;
      memcpy(&bits, &r.core.mixes[0].volume, 4);
      EXPECT_EQ(bits, 0xCAFEBABEu);
    }
  }
}

TEST(AudrenUpdate, WaveBufferSlots) {
  for (char digit : {'7', '8'}) {
    SCOPED_TRACE(digit);
    audren_params p = audt::params();
    p.revision = audt::revision(digit);
    rig r(p);
    audt::voice v = pcm_voice(r, 240);
    v.wb[0].loop = 1;
    v.wb[0].loop_count = 3;
    v.wb[0].loop_start = 10;
    v.wb[0].loop_end = 20;
    v.wb[0].eos = 1;
    r.send(audt::alone(v));
    const audren_wavebuf &w = r.core.voices[0].wb[0];
    // Older revisions loop without end and without a loop region.
    EXPECT_EQ(w.loop_count, digit == '7' ? -1 : 3);
    EXPECT_EQ(w.loop_start, digit == '7' ? 0u : 10u);
    EXPECT_EQ(w.handed_over, 0);
  }

  rig r;
  audt::update u = audt::alone(pcm_voice(r, 240));
  r.send(u);
  r.frame();  // plays the whole buffer: no longer valid
  const uint64_t first = r.core.voices[0].wb[0].addr;
  audt::voice again = u.voices[0];
  again.is_new = 0;
  again.wb[0].sent = 1;
  again.wb[0].addr = first + 2;  // an already-sent entry is never taken, even now
  u.voices = {again};
  r.send(u);
  EXPECT_EQ(r.core.voices[0].wb[0].addr, 0u) << "a consumed slot lets go of its data";
  again.wb[0].sent = 0;
  u.voices = {again};
  r.send(u);
  EXPECT_EQ(r.core.voices[0].wb[0].addr, first + 2);
}

TEST(AudrenUpdate, EffectSlotsBeyondTheCountGetOnlyTheirStatus) {
  rig r(audt::params(48000, 240, 2, 8, 1));
  audt::update u;
  audt::delay_block d;
  audt::effect a, b;
  a.type = b.type = 3;
  a.is_new = b.is_new = 1;
  a.params = b.params = d.bytes();
  b.enabled = 0;
  u.effects = {a, b};
  const std::vector<uint8_t> out = r.send(u);
  EXPECT_EQ(out[0x40 + 8 * 0], 3);
  EXPECT_EQ(out[0x40 + 16], 4);
  EXPECT_EQ(r.core.effects[0].type, 3);
  EXPECT_EQ(r.core.effects[0].initialised, 1);
  EXPECT_EQ(r.core.effect_slots, 1u);
}

TEST(AudrenUpdate, ResourcesSinksAndBiquads) {
  rig r;
  audt::update u;
  audt::resource past = audt::route(8, 0);  // at the capacity: ignored
  u.res = {audt::route(3, 5, 0.25f), past};
  audt::sink other, first, last;
  other.type = 2;
  other.inputs = 1;
  first.inputs = 1;
  last.inputs = 9;  // capped at 6
  last.input[0] = 4;
  u.sinks = {first, last, other};
  audt::voice v;
  v.is_new = 1;
  v.bq[1].on = 1;
  v.bq[1].c[0] = 8192;   // 0.5
  v.bq[1].c[3] = -4096;  // -0.25
  u.voices = {v};
  r.send(u);
  EXPECT_EQ(r.core.chmix[3].vol[5], 0.25f);
  EXPECT_EQ(r.core.chmix[3].in_use, 1);
  EXPECT_EQ(r.core.sink.inputs, 6);
  EXPECT_EQ(r.core.sink.input[0], 4);
  const audren_voice &rv = r.core.voices[0];
  EXPECT_EQ(rv.bq_enabled[1], 1);
  EXPECT_EQ(rv.bq_reset[1], 1);
  EXPECT_EQ(rv.bq_reset[0], 0);
  EXPECT_EQ(rv.bq[1][0], 0.5f);
  EXPECT_EQ(rv.bq[1][3], -0.25f);
  EXPECT_EQ(rv.mix_id, 0);
  EXPECT_EQ(rv.play_state, AUDREN_PLAYING);
}
