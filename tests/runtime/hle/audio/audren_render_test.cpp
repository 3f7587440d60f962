// One rendered frame: voices through their wave buffers, volume ramps, the
// mix graph, the device sink and the guest-memory checks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "hle/audio/audren_dsp.h"
#include "runtime/hle/audio/audren_rig.h"

using audt::pcm_voice;
using audt::rig;

namespace {

// The same voice in the next update: nothing new, nothing re-sent.
audt::voice again(audt::voice v) {
  v.is_new = 0;
  for (audt::wavebuf &w : v.wb) w.sent = 1;
  return v;
}

std::vector<int16_t> ramp_data(size_t n, int step = 1) {
  std::vector<int16_t> d(n);
  for (size_t i = 0; i < n; i++) d[i] = int16_t(int(i) * step);
  return d;
}

float left(const std::vector<float> &f, size_t j) { return f[j * 2] * 32768.0f; }

}  // namespace

TEST(AudrenRender, VolumeRampsAcrossAFrame) {
  // 8 samples per frame of a DC voice at 1000: the gain moves from the
  // previous frame's voice x channel volume to this frame's, linearly.
  struct tc {
    const char *name;
    float vol0, mix0, vol1, mix1;  // first frame, then the next
    float expect[8];               // second frame, left channel
  } cases[] = {
      {"steady", 0.5f, 1, 0.5f, 1, {500, 500, 500, 500, 500, 500, 500, 500}},
      {"voice up", 0.5f, 1, 1, 1, {500, 562.5f, 625, 687.5f, 750, 812.5f, 875, 937.5f}},
      {"channel down", 1, 1, 1, 0, {1000, 875, 750, 625, 500, 375, 250, 125}},
      {"both move", 1, 0.5f, 0.5f, 1, {500, 500, 500, 500, 500, 500, 500, 500}},
      {"from silence", 0, 1, 1, 1, {0, 125, 250, 375, 500, 625, 750, 875}},
  };
  for (const tc &c : cases) {
    SCOPED_TRACE(c.name);
    rig r(audt::params(48000, 8));
    audt::update u;
    u.res = {audt::route(0, 0, c.mix0)};
    u.voices = {pcm_voice(r, std::vector<int16_t>(64, 1000))};
    u.voices[0].volume = c.vol0;
    audt::final_mix(u);
    r.send(u);
    const std::vector<float> first = r.frame();
    // A channel mix never heard before starts from silence (after the 3
    // samples of history every voice starts behind).
    for (size_t j = 3; j < 8; j++) EXPECT_NEAR(left(first, j), 1000 * c.vol0 * c.mix0 * j / 8, 1e-2);
    u.res = {audt::route(0, 0, c.mix1)};
    u.voices = {again(u.voices[0])};
    u.voices[0].volume = c.vol1;
    r.send(u);
    const std::vector<float> second = r.frame();
    for (size_t j = 0; j < 8; j++) EXPECT_NEAR(left(second, j), c.expect[j], 1e-2) << "sample " << j;
  }
}

TEST(AudrenRender, MixGraphAndSink) {
  // One DC voice of 1000 into buffer 0 of a mix; every case routes it
  // differently to the device and names what the two outputs must be.
  struct tc {
    const char *name;
    int32_t voice_mix;
    std::vector<audt::mix> mixes;  // index = mix id
    audt::sink sink;
    uint32_t out_channels;
    std::vector<float> expect;  // first sample, every output channel, 16-bit scale
  };
  auto m = [](uint32_t buffers, int32_t dest, float volume = 1) {
    audt::mix x;
    x.buffers = buffers;
    x.dest = dest;
    x.volume = volume;
    return x;
  };
  audt::sink stereo;
  audt::sink six;
  six.inputs = 6;
  audt::sink negative;
  negative.input[1] = -1;
  audt::sink high;
  high.input[1] = 7;
  std::vector<tc> cases;
  {
    tc c{"straight to the final mix", 0, {m(2, -1, 0.5f)}, stereo, 2, {500, 0}};
    cases.push_back(c);
  }
  {
    audt::mix sub = m(2, 0, 0.5f);
    sub.matrix[0][0] = 1;
    sub.matrix[0][1] = 0.25f;
    tc c{"sub-mix matrix", 1, {m(2, -1), sub}, stereo, 2, {500, 125}};
    cases.push_back(c);
  }
  {
    // 2 -> 1 -> 0: mix 2 (depth 2) must be sent before mix 1 (depth 1), or
    // its samples would miss the final mix of this frame.
    audt::mix one = m(2, 0), two = m(2, 1);
    one.matrix[0][0] = 1;
    two.matrix[0][0] = 0.5f;
    tc c{"chain of sub-mixes", 2, {m(2, -1), one, two}, stereo, 2, {500, 0}};
    cases.push_back(c);
  }
  {
    audt::mix self = m(2, 1);
    self.matrix[0][0] = 1;
    tc c{"a mix sending to itself is never summed", 1, {m(2, -1), self}, stereo, 2, {0, 0}};
    cases.push_back(c);
  }
  {
    audt::mix sub = m(6, 0);
    for (int b = 0; b < 6; b++) sub.matrix[0][b] = 1;
    tc c{"six sink inputs to two channels",
         1,
         {m(6, -1), sub},
         six,
         2,
         {1000 * (1 + 0.707f + 0.251f + 0.707f), 1000 * (1 + 0.707f + 0.251f + 0.707f)}};
    cases.push_back(c);
  }
  {
    audt::mix sub = m(6, 0);
    for (int b = 0; b < 6; b++) sub.matrix[0][b] = float(b + 1) / 8;
    tc c{"six channels out", 1, {m(6, -1), sub}, six, 6, {125, 250, 375, 500, 625, 750}};
    cases.push_back(c);
  }
  {
    audt::mix f = m(2, -1);
    tc c{"negative sink index", 0, {f}, negative, 2, {1000, 0}};
    cases.push_back(c);
  }
  {
    tc c{"sink index past the buffers", 0, {m(2, -1)}, high, 2, {1000, 0}};
    cases.push_back(c);
  }
  {
    audt::mix f = m(2, -1);
    f.in_use = 0;
    tc c{"final mix not in use", 0, {f}, stereo, 2, {0, 0}};
    cases.push_back(c);
  }
  {
    tc c{"voice with no valid mix", 5, {m(2, -1)}, stereo, 2, {0, 0}};
    cases.push_back(c);
  }
  for (const tc &c : cases) {
    SCOPED_TRACE(c.name);
    rig r(audt::params(48000, 16, 2));
    r.core.out_channels = c.out_channels;
    audt::update u;
    u.res = {audt::route(0, 0)};
    u.voices = {pcm_voice(r, std::vector<int16_t>(64, 1000))};
    u.voices[0].mix = c.voice_mix;
    u.mixes = c.mixes;
    u.sinks = {c.sink};
    r.send(u);
    r.frame();
    const std::vector<float> f = r.frame();
    for (uint32_t ch = 0; ch < c.out_channels; ch++) EXPECT_NEAR(f[ch] * 32768, c.expect[ch], 0.05) << "channel " << ch;
    // A voice that is not heard still plays on.
    EXPECT_EQ(r.core.chans[0].played, 32u);
  }
}

TEST(AudrenRender, OutputIsClampedAndNaNFree) {
  rig r(audt::params(48000, 4));
  audt::update u;
  u.res = {audt::route(0, 0, 4), audt::route(1, 1, std::numeric_limits<float>::quiet_NaN())};
  u.voices = {pcm_voice(r, std::vector<int16_t>(16, 30000), 0), pcm_voice(r, std::vector<int16_t>(16, 30000), 1)};
  audt::final_mix(u);
  r.send(u);
  r.frame();
  const std::vector<float> f = r.frame();
  EXPECT_EQ(f[0], 1.0f);
  EXPECT_EQ(f[1], 0.0f);
}

TEST(AudrenRender, WaveBufferLoops) {
  // A 10-sample buffer in 8-sample frames: how many samples each case plays,
  // and when it is consumed.
  struct tc {
    const char *name;
    uint8_t loop;
    int32_t loop_count;
    uint32_t loop_start, loop_end;
    uint32_t frames;
    std::vector<int16_t> expect;  // first samples heard, in order
    uint32_t consumed;
  } cases[] = {
      {"no loop", 0, 0, 0, 0, 3, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 0, 0, 0, 0}, 1},
      {"loop count 0 plays once", 1, 0, 0, 0, 2, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0}, 1},
      // The last sample ends up among the 3 a voice keeps in front of the next
      // frame, which a voice with nothing left to play no longer renders.
      {"loop count 2 plays three times",
       1,
       2,
       0,
       0,
       5,
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0},
       1},
      {"loop region after the first pass", 1, 1, 6, 9, 3, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 6, 7, 8, 0, 0}, 1},
      {"endless",
       1,
       -1,
       0,
       0,
       5,
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 1},
       0},
  };
  for (const tc &c : cases) {
    SCOPED_TRACE(c.name);
    rig r(audt::params(48000, 8));
    audt::voice v = pcm_voice(r, ramp_data(10, 100));
    v.wb[0].loop = c.loop;
    v.wb[0].loop_count = c.loop_count;
    v.wb[0].loop_start = c.loop_start;
    v.wb[0].loop_end = c.loop_end;
    audt::update u = audt::alone(v);
    r.send(u);
    r.no_fade_in();
    const std::vector<float> heard = r.heard(c.frames);
    ASSERT_GE(heard.size(), c.expect.size());
    for (size_t i = 0; i < c.expect.size(); i++) ASSERT_NEAR(heard[i], c.expect[i] * 100, 1e-2) << "sample " << i;
    EXPECT_EQ(r.core.chans[0].consumed, c.consumed);
  }
}

TEST(AudrenRender, FlushStopAndPlayedCountResets) {
  rig r(audt::params(48000, 8));
  audt::voice v = pcm_voice(r, ramp_data(100));
  v.wb[1] = v.wb[0];
  v.wb[0].eos = 1;
  audt::update u = audt::alone(v);
  r.send(u);
  r.frame();
  EXPECT_EQ(r.core.chans[0].played, 8u);

  audt::voice flush = again(v);
  flush.flush = 1;  // drops the playing buffer: the second one plays from its start
  u.voices = {flush};
  r.send(u);
  const std::vector<float> after_flush = r.frame();
  EXPECT_EQ(r.core.chans[0].consumed, 1u);
  EXPECT_NEAR(left(after_flush, 2), 7, 1e-3);  // still the history of the first buffer
  EXPECT_NEAR(left(after_flush, 4), 1, 1e-3);  // the second buffer from its start

  audt::voice stop = again(v);
  stop.play = 1;  // stop: every buffer is let go and the positions start over
  u.voices = {stop};
  r.send(u);
  r.frame();
  EXPECT_EQ(r.core.voices[0].play_state, AUDREN_STOPPED);
  EXPECT_EQ(r.core.chans[0].consumed, 2u);
  EXPECT_EQ(r.core.chans[0].played, 0u);
  EXPECT_EQ(r.core.chans[0].offset, 0);

  // End of stream and flags bit 0 reset the played count.
  rig e(audt::params(48000, 8));
  audt::voice eos = pcm_voice(e, ramp_data(4));
  eos.wb[0].eos = 1;
  audt::voice looped = pcm_voice(e, ramp_data(4), 1);
  looped.wb[0].loop = 1;
  looped.wb[0].loop_count = -1;
  looped.flags = 1;
  audt::update ue;
  ue.voices = {eos, looped};
  audt::final_mix(ue);
  e.send(ue);
  e.frame();
  EXPECT_EQ(e.core.chans[0].played, 0u);
  EXPECT_EQ(e.core.chans[1].played, 0u);
}

TEST(AudrenRender, SampleFormats) {
  rig r(audt::params(48000, 4));
  const float floats[8] = {1.5f, -2.0f, 0.25f, std::numeric_limits<float>::quiet_NaN()};
  audt::voice fv = audt::wave_voice(r, floats, sizeof floats, 8);
  fv.format = AUDREN_PCM_FLOAT;
  r.send(audt::alone(fv));
  r.no_fade_in();
  const std::vector<float> f = r.heard(2);
  EXPECT_EQ(f[0], 32767);
  EXPECT_EQ(f[1], -32768);
  EXPECT_EQ(f[2], 8191);
  EXPECT_EQ(f[3], 0);

  // Interleaved stereo PCM: channel 1 of frame f is at (f * 2 + 1) * 2.
  rig s(audt::params(48000, 4));
  const int16_t pcm[16] = {1, 101, 2, 102, 3, 103, 4, 104, 5, 105, 6, 106, 7, 107, 8, 108};
  audt::voice sv = audt::wave_voice(s, pcm, sizeof pcm, 8);
  sv.channels = 2;
  sv.res[1] = 1;
  audt::update us;
  us.res = {audt::route(0, 0), audt::route(1, 1)};
  us.voices = {sv};
  audt::final_mix(us);
  s.send(us);
  s.no_fade_in();
  s.frame();
  const std::vector<float> st = s.frame();
  for (int j = 0; j < 3; j++) {
    EXPECT_NEAR(st[j * 2] * 32768, j + 2, 1e-3);
    EXPECT_NEAR(st[j * 2 + 1] * 32768, 102 + j, 1e-3);
  }
}

TEST(AudrenRender, PitchRatio) {
  // A ratio of exactly 1 copies samples; one that is not finite or above 8
  // plays at 1 as well; 2 takes every second sample.
  struct tc {
    float pitch;
    uint32_t rate;
    double step;
  } cases[] = {
      {1, 48000, 1},  {9, 48000, 1}, {std::numeric_limits<float>::infinity(), 48000, 1},
      {-1, 48000, 1}, {1, 96000, 2}, {2, 24000, 1},
  };
  for (const tc &c : cases) {
    SCOPED_TRACE(c.pitch);
    rig r(audt::params(48000, 8));
    audt::voice v = pcm_voice(r, ramp_data(64, 100));
    v.pitch = c.pitch;
    v.rate = c.rate;
    r.send(audt::alone(v));
    r.no_fade_in();
    std::vector<float> out;
    for (int f = 0; f < 2; f++) {
      const std::vector<float> fr = r.frame();
      for (size_t j = 0; j < 8; j++) out.push_back(left(fr, j));
    }
    // Output j is source sample step * j - 3 (behind the 3 of history).
    for (size_t j = 3; j < out.size(); j++) EXPECT_NEAR(out[j], 100 * (c.step * j - 3), 1e-2) << "sample " << j;
  }
}

TEST(AudrenRender, GuestAddressesAreChecked) {
  // Data, tables and contexts outside guest memory are never read: each case
  // plays nothing, and the buffer ends as the case says.
  struct tc {
    const char *name;
    uint8_t format;
    bool data_outside, coef_outside, negative_start, loop;
    uint32_t consumed_after_frame;
  } cases[] = {
      {"PCM data outside", AUDREN_PCM16, true, false, false, false, 1},
      {"looping PCM data outside", AUDREN_PCM16, true, false, false, true, 0},
      {"negative start sample", AUDREN_PCM16, false, false, true, false, 1},
      {"ADPCM table outside", AUDREN_ADPCM, false, true, false, false, 1},
      {"unknown format", 9, false, false, false, false, 1},
  };
  for (const tc &c : cases) {
    SCOPED_TRACE(c.name);
    rig r(audt::params(48000, 8));
    std::vector<uint8_t> data(256, 0x77);
    audt::voice v = audt::wave_voice(r, data.data(), data.size(), 100);
    v.format = c.format;
    if (c.data_outside) v.wb[0].addr = rig::kBase + r.arena.size() - 16;
    v.wb[0].start = c.negative_start ? -64 : 0;
    v.wb[0].loop = c.loop;
    v.wb[0].loop_count = -1;
    const int16_t coefs[16] = {2048};
    v.coef = c.coef_outside ? rig::kBase - 32 : r.place(coefs, sizeof coefs);
    r.send(audt::alone(v));
    const std::vector<float> f = r.frame();
    for (float s : f) ASSERT_EQ(s, 0.0f);
    EXPECT_EQ(r.core.chans[0].consumed, c.consumed_after_frame);
  }

  // An ADPCM context outside guest memory leaves the histories alone; one
  // inside loads them at the buffer's start.
  for (bool inside : {true, false}) {
    SCOPED_TRACE(inside ? "context inside" : "context outside");
    rig r(audt::params(48000, 4));
    const uint8_t frame[8] = {0x00, 0, 0, 0, 0, 0, 0, 0};  // pair 0, scale 0, all nibbles 0
    const int16_t coefs[16] = {2048, 0};                   // sample = history 1
    const int16_t ctx[3] = {0, 1234, 0};
    audt::voice v = audt::wave_voice(r, frame, sizeof frame, 14);
    v.format = AUDREN_ADPCM;
    v.coef = r.place(coefs, sizeof coefs);
    v.wb[0].ctx = inside ? r.place(ctx, sizeof ctx) : rig::kBase + r.arena.size() - 2;
    r.send(audt::alone(v));
    r.frame();
    const std::vector<float> f = r.frame();
    EXPECT_NEAR(left(f, 3), inside ? 1234 : 0, 1e-3);
  }
}

TEST(AudrenRender, DataShorterThanTheRegion) {
  // PCM ends where its data ends; ADPCM bytes past the size decode as 0.
  rig r(audt::params(48000, 8));
  const std::vector<int16_t> pcm = ramp_data(3, 100);
  r.send(audt::alone(audt::wave_voice(r, pcm.data(), 6, 100)));
  r.no_fade_in();
  const std::vector<float> f = r.frame();
  EXPECT_NEAR(left(f, 5), 200, 1e-3);  // sample 2, behind 3 of history
  EXPECT_EQ(left(f, 6), 0);
  EXPECT_EQ(r.core.chans[0].consumed, 1u);
  EXPECT_EQ(r.core.chans[0].played, 3u);
}

// A buffer may stop anywhere in a frame: the samples whose byte lies past its
// end decode as 0, and whatever follows the buffer in memory changes nothing.
TEST(AudrenRender, AdpcmStopsAtTheEndOfItsBuffer) {
  int16_t coefs[ADPCM_COEFS];
  for (int i = 0; i < int(ADPCM_COEFS); i++) coefs[i] = int16_t(i % 2 ? -900 : 1800);
  const uint8_t frames[16] = {0x23, 0x17, 0x7F, 0x9A, 0x31, 0xE4, 0x5B, 0x6C,
                              0x12, 0xF1, 0x2E, 0x43, 0x7D, 0x88, 0x19, 0xA5};
  for (uint64_t size : {1u, 2u, 5u, 8u, 9u, 12u, 15u}) {
    SCOPED_TRACE(size);
    // The same bytes, followed once by zeros and once by 0x77s.
    std::vector<uint8_t> zeros(frames, frames + size), sevens(frames, frames + size);
    zeros.resize(32, 0);
    sevens.resize(32, 0x77);
    std::vector<int16_t> a(2 * ADPCM_FRAME_SAMPLES), b(a.size());
    int16_t ah1 = 0, ah2 = 0, bh1 = 0, bh2 = 0;
    adpcm_decode(zeros.data(), size, 0, uint32_t(a.size()), coefs, &ah1, &ah2, a.data());
    adpcm_decode(sevens.data(), size, 0, uint32_t(b.size()), coefs, &bh1, &bh2, b.data());
    EXPECT_EQ(a, b);
    EXPECT_EQ(ah1, bh1);
    EXPECT_EQ(ah2, bh2);
    if (size >= 2) EXPECT_NE(b[0], 0);  // the bytes inside are decoded
    EXPECT_EQ(b.back(), 0);              // the second frame's last byte is past every end
  }
}

// Filters of many voices in one frame: twenty filtered and unfiltered mono
// voices, each heard alone in a buffer of the final mix, and two pairs of
// voices on one channel resource each (the second of a pair goes on from
// the first's position, history and filter state; a new voice clears the
// state, which the first of the pair then goes on from even for the filter
// the second does not use). Each buffer holds what a plain model of its
// voices gives: the source three samples late, through each enabled filter
// in turn.
TEST(AudrenRender, FiltersOfManyVoicesKeepTheirOwnState) {
  constexpr uint32_t kN = 64, kVoices = 20, kFrames = 3;
  // Voice -> its channel resource: the voice's own but for the two sharers.
  auto res_of = [](uint32_t k) { return k == 8 ? 7u : k == 12 ? 11u : k; };
  rig r(audt::params(48000, kN, 0, 24, 1));
  struct model_voice {
    std::vector<int16_t> data;
    bool on[2];
    float c[2][5];
  };
  std::vector<model_voice> mv(kVoices);
  audt::update u;
  audt::final_mix(u, 24);
  for (uint32_t k = 0; k < kVoices; k++) {
    model_voice &m = mv[k];
    for (uint32_t i = 0; i < 8 * kN; i++)
      m.data.push_back(int16_t(1000 * ((k + 1) % 7) + 700 * std::sin(0.05 * (k + 2) * i) + (i % 5) * 30));
    const uint32_t res = res_of(k);
    audt::voice v = pcm_voice(r, m.data, res);
    m.on[0] = k % 5 != 0 && k != 12;
    m.on[1] = k % 3 == 0;
    const int16_t q[2][5] = {{int16_t(4000 + 300 * k), 2000, int16_t(1000 - 50 * k), int16_t(8000 - 200 * k), -3000},
                             {int16_t(9000 - 100 * k), -1500, 800, 5000, int16_t(-2000 - 40 * k)}};
    for (int f = 0; f < 2; f++) {
      v.bq[f].on = m.on[f];
      for (int i = 0; i < 5; i++) v.bq[f].c[i] = q[f][i], m.c[f][i] = float(q[f][i]) * (1.0f / 16384.0f);
    }
    u.voices.push_back(v);
    if (res == k) u.res.push_back(audt::route(res, res));
  }
  r.send(u);
  r.no_fade_in();

  struct model_state {
    int16_t hist[4] = {};
    uint32_t offset = 0;
    float z[2][2] = {};
  };
  std::vector<model_state> states(kVoices);
  for (uint32_t f = 0; f < kFrames; f++) {
    std::vector<std::vector<float>> want(24, std::vector<float>(kN, 0.0f));
    for (uint32_t k = 0; k < kVoices; k++) {
      const uint32_t res = res_of(k);
      model_state &s = states[res];
      if (f == 0) s = model_state{};  // a new voice clears its channel state
      std::vector<int16_t> src(s.hist, s.hist + 4);
      for (uint32_t i = 0; i < kN; i++) src.push_back(mv[k].data[s.offset + i]);
      s.offset += kN;
      std::copy(src.end() - 4, src.end(), s.hist);
      std::vector<float> y(kN);
      for (uint32_t j = 0; j < kN; j++) y[j] = src[j + 1];
      for (int b = 0; b < 2; b++) {
        if (!mv[k].on[b]) continue;
        const float *c = mv[k].c[b];
        for (uint32_t j = 0; j < kN; j++) {
          const float x = y[j], out = c[0] * x + s.z[b][0];
          s.z[b][0] = c[1] * x + c[3] * out + s.z[b][1];
          s.z[b][1] = c[2] * x + c[4] * out;
          y[j] = out;
        }
      }
      for (uint32_t j = 0; j < kN; j++) want[res][j] += y[j];
    }
    r.frame();
    const float *got = r.core.mixes[0].buf;
    for (uint32_t d = 0; d < 24; d++)
      for (uint32_t j = 0; j < kN; j++)
        ASSERT_NEAR(got[d * kN + j], want[d][j], 1e-3f * (1 + std::fabs(want[d][j])))
            << "frame " << f << " buffer " << d << " sample " << j;
  }
}
