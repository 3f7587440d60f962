// Whole sessions through SDL's disk audio driver, which writes every sample
// the device plays to a file: a scripted renderer session (two voices, a
// sub-mix with a delay, the final mix with a reverb) against a reference the
// test mixes itself from the same inputs, and an audio output's buffers.
#include <SDL3/SDL_hints.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "hle/audio/audren_fx.h"
#include "hle/audio/hle_audio.h"
#include "runtime/hle/audio/audio_ipc.h"
#include "support/child_run.h"

using audio_t::renderer;
using ipct::client;
using ipct::request;

namespace {

template <typename T>
std::vector<T> read_raw(const std::string &p) {
  const std::string bytes = testsupport::slurp(p);
  std::vector<T> v(bytes.size() / sizeof(T));
  memcpy(v.data(), bytes.data(), v.size() * sizeof(T));
  return v;
}

// Walks the played samples against the expected ones, both interleaved by
// `channels`, from the first sample either has that is not silent. The
// device plays silence whenever the stream runs dry, so each run of silent
// played frames stands partly for expected frames that are silent too and
// partly for such a gap: of the splits the run allows, the one after which
// the next played sound matches is taken (the one with the smallest gap
// first). Returns the expected samples matched within `tol` and counts the
// gaps; reports the first miss.
template <typename T>
size_t match_played(const std::vector<T> &played, const std::vector<T> &expect, uint32_t channels, double tol,
                    size_t *gaps) {
  auto silent = [&](const std::vector<T> &v, size_t f) {
    for (uint32_t c = 0; c < channels; c++)
      if (v[f * channels + c] != 0) return false;
    return true;
  };
  auto near = [&](size_t pi, size_t ej) {
    for (uint32_t c = 0; c < channels; c++)
      if (std::fabs(double(played[pi * channels + c]) - double(expect[ej * channels + c])) > tol) return false;
    return true;
  };
  auto quiet = [&](size_t ej) {
    for (uint32_t c = 0; c < channels; c++)
      if (std::fabs(double(expect[ej * channels + c])) > tol) return false;
    return true;
  };
  const size_t pf = played.size() / channels, ef = expect.size() / channels;
  // Whether the played sound from `pi` matches the expected frames from
  // `ej` up to the next silent played frame (at most 256 frames).
  auto fits = [&](size_t pi, size_t ej) {
    for (size_t k = 0; k < 256 && pi + k < pf && ej + k < ef; k++) {
      if (silent(played, pi + k)) return true;
      if (!near(pi + k, ej + k)) return false;
    }
    return true;
  };
  size_t i = 0, j = 0;
  while (i < pf && silent(played, i)) i++;
  while (j < ef && silent(expect, j)) j++;
  *gaps = 0;
  while (j < ef && i < pf) {
    if (silent(played, i)) {
      size_t run = 0;
      while (i + run < pf && silent(played, i + run)) run++;
      // The expected frames the run can stand for: quiet ones, at most `run`.
      size_t most = 0;
      while (most < run && j + most < ef && quiet(j + most)) most++;
      size_t m = most + 1;
      while (m-- > 0)
        if (fits(i + run, j + m)) break;
      if (m > most) {
        ADD_FAILURE() << "the played sound after the silent frames " << i << " to " << i + run - 1
                      << " matches no expected frame from " << j;
        return j;
      }
      if (m < run && j + m < ef) ++*gaps;
      i += run;
      j += m;
      continue;
    }
    if (!near(i, j)) {
      ADD_FAILURE() << "expected sample frame " << j << " differs from played frame " << i << ": "
                    << double(played[i * channels]) << " / " << double(played[i * channels + 1]) << " against "
                    << double(expect[j * channels]) << " / " << double(expect[j * channels + 1]);
      return j;
    }
    i++;
    j++;
  }
  return j;
}

// The matcher itself: silence the device inserted is stepped over wherever
// it falls, also where the expected sound has faded to nearly nothing; a
// played sample that differs is still a miss.
TEST(AudioSession, TheMatcherStepsOverDeviceGapsOnly) {
  // A stereo tone that fades out, then exact silence, then a second tone.
  std::vector<float> expect;
  for (int f = 0; f < 6000; f++) {
    const double fade = f < 4000 ? std::exp(-f / 400.0) : 0.0;
    const double v = f >= 5000 ? 0.3 * std::sin(f * 0.05) + 0.1 : fade * std::sin(f * 0.07);
    expect.push_back(float(v));
    expect.push_back(float(-v));
  }
  auto with_gap = [&](size_t at, size_t frames) {
    std::vector<float> p(expect.begin(), expect.begin() + 2 * at);
    p.insert(p.end(), 2 * frames, 0.0f);
    p.insert(p.end(), expect.begin() + 2 * at, expect.end());
    return p;
  };
  struct gap_case {
    const char *what;
    size_t at, frames;
  } cases[] = {
      {"in the loud start", 300, 1024},
      {"in the faded tail", 3500, 1024},
      {"inside the silence", 4500, 1024},
      {"just before the second tone", 4990, 700},
  };
  for (const gap_case &c : cases) {
    SCOPED_TRACE(c.what);
    size_t gaps = 0;
    EXPECT_EQ(match_played(with_gap(c.at, c.frames), expect, 2, 2e-5, &gaps), expect.size() / 2);
  }
  std::vector<float> wrong = with_gap(3500, 1024);
  wrong[2 * (5400 + 1024)] += 0.01f;  // in the second tone
  size_t gaps = 0;
  EXPECT_NONFATAL_FAILURE(match_played(wrong, expect, 2, 2e-5, &gaps), "differs from played frame");
}

// The session's voices: a tone over an offset, so the mix is seldom silent.
std::vector<int16_t> tone(size_t n, double hz, double amp, double offset) {
  std::vector<int16_t> s(n);
  for (size_t i = 0; i < n; i++) s[i] = int16_t(std::lrint(offset + amp * std::sin(2 * M_PI * hz * i / 48000)));
  return s;
}

}  // namespace

TEST(AudioSession, RendererPlaysWhatTheTestMixes) {
  audt::scratch_dir dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string played_path = dir.path + "/played.raw";
  // SDL copies the environment when it starts, so a later test in the same
  // process needs the hint itself.
  SDL_SetHint(SDL_HINT_AUDIO_DISK_OUTPUT_FILE, played_path.c_str());
  const uint32_t n = 240;
  client c;
  renderer r(c, audio_t::renderer_args(48000, n, 1, 4, 2));
  ASSERT_NE(r.handle, 0u);

  // Inputs: two mono voices into the two buffers of sub-mix 1, which sends
  // them (with some of the first across) to the final mix; a delay on the
  // sub-mix and a reverb on the final mix.
  const std::vector<int16_t> v0 = tone(19100, 440, 6000, 3000), v1 = tone(16000, 660, 5000, -2500);
  const float vvol[2] = {0.8f, 1.0f}, cvol[2] = {0.9f, 0.7f};
  audt::update u;
  u.res = {audt::route(0, 0, cvol[0]), audt::route(1, 1, cvol[1])};
  for (int k = 0; k < 2; k++) {
    const std::vector<int16_t> &d = k ? v1 : v0;
    audt::voice v;
    v.is_new = 1;
    v.res[0] = uint32_t(k);
    v.mix = 1;
    v.volume = vvol[k];
    v.wb[0].addr = audio_t::gplace(d);
    v.wb[0].size = d.size() * 2;
    v.wb[0].end = int32_t(d.size());
    v.wb[0].eos = 1;
    v.wb[0].sent = 0;
    u.voices.push_back(v);
  }
  audt::mix fin, sub;
  sub.volume = 0.9f;
  sub.dest = 0;
  sub.matrix[0][0] = 1, sub.matrix[1][1] = 1, sub.matrix[0][1] = 0.3f;
  u.mixes = {fin, sub};
  u.sinks = {audt::sink{}};
  audt::delay_block db;
  db.ms = 60, db.feedback = 0.4, db.wet = 0.5, db.dry = 1, db.spread = 0.2, db.lowpass = 0.3;
  audt::reverb_block rb;
  rb.early_gain = 0.4, rb.late_gain = 0.5, rb.decay_s = 1.0, rb.dry = 1, rb.out_gain = 0.5;
  audt::effect delay, reverb;
  delay.type = FX_TYPE_DELAY, delay.is_new = 1, delay.mix = 1, delay.params = db.bytes();
  reverb.type = FX_TYPE_REVERB, reverb.is_new = 1, reverb.mix = 0, reverb.params = rb.bytes();
  u.effects = {delay, reverb};
  r.update(u.bytes());

  // Later updates repeat the same state: nothing new, nothing re-sent.
  for (audt::voice &v : u.voices) v.is_new = 0, v.wb[0].sent = 1;
  for (audt::effect &e : u.effects) e.is_new = 0;
  const std::vector<uint8_t> steady = u.bytes();
  c.call(r.handle, 5);
  auto consumed = [&](const std::vector<uint8_t> &out, int voice) {
    uint32_t v;
    memcpy(&v, out.data() + 0x40 + voice * 16 + 8, 4);
    return v;
  };
  int frames_after = 0;
  for (;;) {
    ASSERT_TRUE(audio_t::eventually([&] { return audio_t::signalled(r.event); })) << "no frame in 30 s";
    audio_t::clear(r.event);
    const std::vector<uint8_t> out = r.update(steady);
    if (consumed(out, 0) == 1 && consumed(out, 1) == 1 && ++frames_after == 40) break;
  }
  c.call(r.handle, 6);
  // Silence after the stop pushes every rendered frame out to the device.
  for (int i = 0; i < 40; i++) {
    ASSERT_TRUE(audio_t::eventually([&] { return audio_t::signalled(r.event); }));
    audio_t::clear(r.event);
  }
  const uint64_t frames = r.frames_rendered();
  r.close();

  // The reference: every frame as the renderer mixes it, on the [-1, 1]
  // scale. Voices start behind 3 samples of history and a channel mix heard
  // for the first time fades in over its first frame; a voice stops being
  // rendered after the frame in which its buffer ended. The effects are the
  // effect units' own processing, fed the reference's buffers.
  audren_effect fx_delay = {}, fx_reverb = {};
  uint8_t entry[FX_ENTRY_SIZE] = {};
  entry[0] = FX_TYPE_DELAY, entry[1] = 1, entry[2] = 1, entry[4] = 1;
  memcpy(entry + FX_PARAMS_OFFSET, db.bytes().data(), db.bytes().size());
  fx_entry_update(&fx_delay, entry);
  memset(entry, 0, sizeof entry);
  entry[0] = FX_TYPE_REVERB, entry[1] = 1, entry[2] = 1;
  memcpy(entry + FX_PARAMS_OFFSET, rb.bytes().data(), rb.bytes().size());
  fx_entry_update(&fx_reverb, entry);
  ASSERT_TRUE(fx_delay.initialised && fx_reverb.reverb_init);
  std::vector<float> expect;
  for (uint64_t f = 0; f < frames; f++) {
    std::vector<float> sb[2] = {std::vector<float>(n, 0), std::vector<float>(n, 0)};
    std::vector<float> fb[2] = {std::vector<float>(n, 0), std::vector<float>(n, 0)};
    for (int k = 0; k < 2; k++) {
      const std::vector<int16_t> &d = k ? v1 : v0;
      if (f > (d.size() + n - 1) / n - 1) continue;
      const float now = vvol[k] * cvol[k];
      for (uint32_t j = 0; j < n; j++) {
        const int64_t t = int64_t(f * n + j) - 3;
        const float s = t >= 0 && t < int64_t(d.size()) ? float(d[t]) : 0.0f;
        const float g = f == 0 ? now / float(n) * float(j) : now;
        sb[k][j] += g * s;
      }
    }
    const float *din[2] = {sb[0].data(), sb[1].data()};
    float *dout[2] = {sb[0].data(), sb[1].data()};
    fx_delay_process(&fx_delay.delay, din, dout, 2, n);
    for (int cc = 0; cc < 2; cc++)
      for (int dd = 0; dd < 2; dd++) {
        const float g = sub.volume * sub.matrix[cc][dd];
        if (g == 0) continue;
        for (uint32_t j = 0; j < n; j++) fb[dd][j] += g * sb[cc][j];
      }
    const float *rin[2] = {fb[0].data(), fb[1].data()};
    float *rout[2] = {fb[0].data(), fb[1].data()};
    fx_reverb_process(&fx_reverb.reverb, rin, rout, 2, n);
    for (uint32_t j = 0; j < n; j++)
      for (int ch = 0; ch < 2; ch++) expect.push_back(std::clamp(fb[ch][j] * fin.volume / 32768.0f, -1.0f, 1.0f));
  }
  fx_free(&fx_delay);
  fx_free(&fx_reverb);

  const std::vector<float> played = read_raw<float>(played_path);
  ASSERT_GT(played.size(), expect.size()) << "the device file holds less than was rendered";
  size_t gaps = 0;
  const size_t matched = match_played(played, expect, 2, 2e-5, &gaps);
  EXPECT_EQ(matched, expect.size() / 2) << "of " << frames << " frames";
  RecordProperty("device_gaps", int(gaps));
}

TEST(AudioSession, OutputPlaysItsBuffersInOrder) {
  audt::scratch_dir dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string played_path = dir.path + "/played.raw";
  // SDL copies the environment when it starts, so a later test in the same
  // process needs the hint itself.
  SDL_SetHint(SDL_HINT_AUDIO_DISK_OUTPUT_FILE, played_path.c_str());
  client c;
  const ipct::reply opened = c.call(c.open("audout:u"), 1, request().u32(48000).u32(2));
  ASSERT_FALSE(opened.moves.empty());
  const uint32_t h = opened.moves[0];
  const uint32_t event = c.call(h, 4).copies.at(0);
  c.call(h, 1);
  std::vector<int16_t> all;
  for (uint64_t tag = 1; tag <= 4; tag++) {
    std::vector<int16_t> pcm(4800 * 2);
    for (size_t i = 0; i < pcm.size(); i++) pcm[i] = int16_t((i % 2 ? -1 : 1) * int(100 + tag * 1000 + i / 2 % 500));
    all.insert(all.end(), pcm.begin(), pcm.end());
    uint8_t *desc = audio_t::gmem(40);
    const uint64_t words[5] = {0, audio_t::gplace(pcm), pcm.size() * 2, pcm.size() * 2, 0};
    memcpy(desc, words, 40);
    request q;
    q.a = {{audio_t::gaddr(desc), 40}};
    c.call(h, 3, q.u64(tag));
  }
  ASSERT_TRUE(audio_t::eventually([&] { return c.call(h, 10).u64(0) == 4 * 4800u; }));
  EXPECT_TRUE(audio_t::signalled(event));
  // A silent buffer after them pushes the last one out to the device.
  std::vector<int16_t> silence(4800 * 2, 0);
  uint8_t *desc = audio_t::gmem(40);
  const uint64_t words[5] = {0, audio_t::gplace(silence), silence.size() * 2, silence.size() * 2, 0};
  memcpy(desc, words, 40);
  request q;
  q.a = {{audio_t::gaddr(desc), 40}};
  c.call(h, 3, q.u64(5));
  ASSERT_TRUE(audio_t::eventually([&] { return c.call(h, 10).u64(0) == 5 * 4800u; }));
  request close;
  close.type = IPC_TYPE_CLOSE;
  c.send(h, close);

  const std::vector<int16_t> played = read_raw<int16_t>(played_path);
  size_t gaps = 0;
  EXPECT_EQ(match_played(played, all, 2, 0, &gaps), all.size() / 2);
  RecordProperty("device_gaps", int(gaps));
}
