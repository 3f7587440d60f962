// A renderer core over a small stand-in for guest memory: tests place wave
// buffers and tables in the arena at guest-like addresses, send updates and
// render frames exactly as the render thread does, without threads.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "hle/audio/audren_core.h"
#include "hle/audio/audren_render.h"
#include "hle/audio/audren_update.h"
#include "runtime/hle/audio/audren_fixture.h"

namespace audt {

inline audren_params params(uint32_t rate = 48000, uint32_t n = 240, uint32_t sub_mixes = 2, uint32_t voices = 8,
                            uint32_t effects = 4) {
  audren_params p = {};
  p.sample_rate = rate;
  p.samples_per_frame = n;
  p.mix_buffers = 24;
  p.sub_mixes = sub_mixes;
  p.voices = voices;
  p.sinks = 1;
  p.effects = effects;
  p.revision = revision('8');
  return p;
}

struct rig {
  static constexpr uint64_t kBase = 0x7240000000ull;
  std::vector<uint8_t> arena;
  uint64_t used = 0;
  audren_core core;
  audren_render_opts opts = {false, -1, false};

  explicit rig(const audren_params &p = params(), size_t arena_size = 4 << 20) : arena(arena_size) {
    const audren_mem mem = {kBase, kBase + arena.size(), arena.data()};
    char why[128];
    if (audren_core_init(&core, &p, &mem, why, sizeof why) != AUDREN_INIT_OK) ADD_FAILURE() << why;
  }
  ~rig() { audren_core_free(&core); }
  rig(const rig &) = delete;
  rig &operator=(const rig &) = delete;

  // Copies bytes into the arena; returns their guest address.
  uint64_t place(const void *p, size_t n) {
    used = (used + 63) & ~uint64_t{63};
    if (used + n > arena.size()) ADD_FAILURE() << "arena full";
    memcpy(arena.data() + used, p, n);
    const uint64_t at = kBase + used;
    used += n;
    return at;
  }
  template <typename T>
  uint64_t place(const std::vector<T> &v) {
    return place(v.data(), v.size() * sizeof(T));
  }

  std::vector<uint8_t> send(const update &u, size_t out_size = 0x4000) {
    const std::vector<uint8_t> in = u.bytes();
    std::vector<uint8_t> out(out_size, 0xEE);
    audren_update(&core, in.data(), in.size(), out.data(), out.size());
    return out;
  }

  // Channel mixes heard for the first time fade in from silence over their
  // first frame; tests of what a voice decodes start them at full volume.
  void no_fade_in() {
    for (uint32_t i = 0; i < core.voice_capacity; i++)
      memcpy(core.chmix[i].prev, core.chmix[i].vol, sizeof core.chmix[i].vol);
  }

  // One started frame, as the render thread does it; on the [-1, 1] scale.
  std::vector<float> frame() {
    audren_render_frame(&core, &opts);
    core.frames_rendered++;
    const uint32_t n = core.p.samples_per_frame * core.out_channels;
    return std::vector<float>(core.out, core.out + n);
  }

  // One output channel of `frames` frames on the 16-bit scale, without the
  // first 3 samples: every voice starts behind 3 samples of (zero) history.
  std::vector<float> heard(size_t frames, uint32_t channel = 0) {
    std::vector<float> s;
    for (size_t f = 0; f < frames; f++) {
      const std::vector<float> out = frame();
      for (size_t j = channel; j < out.size(); j += core.out_channels) s.push_back(out[j] * 32768.0f);
    }
    s.erase(s.begin(), s.begin() + std::min<size_t>(3, s.size()));
    return s;
  }
};

// A new voice on resource `res` playing one wave buffer of `end` samples
// from `bytes` of data placed in the arena.
inline voice wave_voice(rig &r, const void *data, size_t bytes, int32_t end, uint32_t res = 0) {
  voice v;
  v.is_new = 1;
  v.res[0] = res;
  v.wb[0].addr = r.place(data, bytes);
  v.wb[0].size = bytes;
  v.wb[0].end = end;
  v.wb[0].sent = 0;
  return v;
}
inline voice pcm_voice(rig &r, const std::vector<int16_t> &data, uint32_t res = 0) {
  return wave_voice(r, data.data(), data.size() * 2, int32_t(data.size()), res);
}

// An update in which the voice (on resource 0) is heard on the left output:
// resource 0 sends to buffer 0 of the final mix.
inline update alone(const voice &v) {
  update u;
  u.res = {route(0, 0)};
  u.voices = {v};
  final_mix(u);
  return u;
}

inline uint32_t rd32(const std::vector<uint8_t> &b, size_t at) {
  uint32_t v = 0;
  if (at + 4 <= b.size()) memcpy(&v, b.data() + at, 4);
  return v;
}
inline uint64_t rd64(const std::vector<uint8_t> &b, size_t at) {
  uint64_t v = 0;
  if (at + 8 <= b.size()) memcpy(&v, b.data() + at, 8);
  return v;
}

}  // namespace audt
