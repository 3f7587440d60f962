// Update requests for the audio renderer, written byte by byte in the layout
// the game sends, for the parser, mixer, service, fuzz and benchmark
// programs. Only what a test sets is non-zero. Also a scratch folder for the
// tests that write files.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace audt {

// A folder for a test's files under TMPDIR (or /tmp), removed again.
struct scratch_dir {
  // Stays empty when the folder could not be made, so a test should check it before building file
  // names from it.
  std::string path;
  scratch_dir() {
    const char *base = getenv("TMPDIR");
    // mkdtemp replaces the six X in place, which is why the name is built in a writable string. An
    // empty TMPDIR counts as unset.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/audio-test-XXXXXX";
    if (mkdtemp(tmpl.data())) path = tmpl;
  }
  ~scratch_dir() {
    // With an error code, a failed removal is ignored instead of throwing out of the destructor.
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  // A copy would hold the same path, and the first of the two destroyed would delete the folder
  // under the other.
  scratch_dir(const scratch_dir &) = delete;
  scratch_dir &operator=(const scratch_dir &) = delete;
};

// Grows the buffer with zeros up to the end of the write and never shrinks it, so skipped fields
// read as zero and earlier bytes can be overwritten in place.
inline void put(std::vector<uint8_t> &b, size_t at, const void *p, size_t n) {
  if (b.size() < at + n) b.resize(at + n);
  memcpy(b.data() + at, p, n);
}
// The type of v alone decides how many bytes are written, in the host's byte order. Cast sizes
// first: a bare size_t would take eight bytes on a 64-bit host and spill into the next field.
template <typename T>
inline void put_v(std::vector<uint8_t> &b, size_t at, T v) {
  put(b, at, &v, sizeof v);
}

// 'R','E','V', digit: the revision word the game sends.
constexpr uint32_t revision(char digit) {
  // revision('8') is 0x38564552, which a little-endian host stores as the bytes R, E, V, 8.
  return uint32_t('R') | uint32_t('E') << 8 | uint32_t('V') << 16 | uint32_t(uint8_t(digit)) << 24;
}

struct wavebuf {
  uint64_t addr = 0, size = 0, ctx = 0;
  int32_t start = 0, end = 0;
  uint8_t loop = 0, eos = 0, sent = 0;
  int32_t loop_count = 0;
  uint32_t loop_start = 0, loop_end = 0;
};

struct biquad {
  uint8_t on = 0;
  int16_t c[5] = {};  // b0, b1, b2, a1, a2 in Q2.14
};

struct voice {
  uint8_t is_new = 0, in_use = 1, play = 0, format = 2;
  uint32_t rate = 48000, channels = 1;
  float pitch = 1, volume = 1;
  biquad bq[2];
  uint32_t wb_count = 1;
  uint64_t coef = 0;
  int32_t mix = 0;
  uint32_t splitter = UINT32_MAX;
  wavebuf wb[4];
  uint32_t res[6] = {};
  uint8_t clear_dropped = 0, flush = 0;
  uint16_t flags = 0;
  // Every wave buffer slot not given is already sent.
  voice() {
    // Assigning a fresh wavebuf to a slot replaces this mark too, so its sent falls back to 0 and
    // the buffer counts as new.
    for (wavebuf &w : wb) w.sent = 1;
  }
};

struct resource {
  uint32_t id = 0;
  float vol[24] = {};
  uint8_t in_use = 1;
};

struct mix {
  float volume = 1;
  uint32_t buffers = 2;
  uint8_t in_use = 1;
  uint32_t id = 0;  // read only in the changed-mix form
  // 24 x 24 floats are 0x900 bytes; written at 0x24 they end at 0x924, just where dest goes.
  float matrix[24][24] = {};
  int32_t dest = -1;
  uint32_t dest_splitter = UINT32_MAX;
};

struct sink {
  uint8_t type = 1, in_use = 1;
  uint32_t inputs = 2;
  int8_t input[6] = {0, 1, 2, 3, 4, 5};
};

struct effect {
  uint8_t type = 0, is_new = 0, enabled = 1;
  int32_t mix = 0;
  uint32_t order = 0;
  // Copied to 0x20 of a 192-byte entry, so at most 160 bytes fit; more would run into the next
  // entry or be cut off.
  std::vector<uint8_t> params;
};

struct update {
  uint32_t rev = revision('8');
  uint32_t behaviour_size = 16;  // not read, but it moves every front section
  std::vector<uint32_t> pools;
  std::vector<resource> res;
  std::vector<voice> voices;
  std::vector<effect> effects;
  std::vector<uint8_t> splitter;
  std::vector<mix> mixes;
  bool changed_mix_form = false;
  std::vector<sink> sinks;
  uint32_t perf_size = 0;

  // Lays the sections down in file order with `at` as the start of the current entry. Each entry
  // writes only its known fields, then `at` moves by the full entry size. The section starts are
  // kept so that the header can be filled in last from their differences.
  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> b(0x40 + behaviour_size, 0);
    size_t at = b.size();
    const size_t pool_at = at;
    for (uint32_t s : pools) put_v(b, at + 0x10, s), at += 32;
    // Pads the last entry to its full size. With two pools and the default behaviour size, the
    // writes end at byte 132 while the section ends at 144.
    b.resize(at);
    const size_t res_at = at;
    for (const resource &r : res) {
      put_v(b, at, r.id);
      put(b, at + 4, r.vol, sizeof r.vol);
      put_v(b, at + 0x64, r.in_use);
      at += 112;
    }
    b.resize(at);
    const size_t voice_at = at;
    for (const voice &v : voices) {
      put_v(b, at + 0x08, v.is_new);
      put_v(b, at + 0x09, v.in_use);
      put_v(b, at + 0x0A, v.play);
      put_v(b, at + 0x0B, v.format);
      put_v(b, at + 0x0C, v.rate);
      put_v(b, at + 0x18, v.channels);
      put_v(b, at + 0x1C, v.pitch);
      put_v(b, at + 0x20, v.volume);
      // Each filter takes 12 bytes: the switch, a gap byte and five 16-bit coefficients. The
      // second ends at 0x3C, where the wave buffer count follows.
      for (int f = 0; f < 2; f++) {
        put_v(b, at + 0x24 + f * 12, v.bq[f].on);
        put(b, at + 0x26 + f * 12, v.bq[f].c, 10);
      }
      put_v(b, at + 0x3C, v.wb_count);
      put_v(b, at + 0x48, v.coef);
      put_v(b, at + 0x58, v.mix);
      put_v(b, at + 0x5C, v.splitter);
      // All four slots are written whatever wb_count says. Four times 56 bytes from 0x60 end at
      // 0x140, where the resource ids begin.
      for (int k = 0; k < 4; k++) {
        const wavebuf &w = v.wb[k];
        const size_t o = at + 0x60 + k * 56;
        put_v(b, o, w.addr);
        put_v(b, o + 0x08, w.size);
        put_v(b, o + 0x10, w.start);
        put_v(b, o + 0x14, w.end);
        put_v(b, o + 0x18, w.loop);
        put_v(b, o + 0x19, w.eos);
        put_v(b, o + 0x1A, w.sent);
        put_v(b, o + 0x1C, w.loop_count);
        put_v(b, o + 0x20, w.ctx);
        put_v(b, o + 0x30, w.loop_start);
        put_v(b, o + 0x34, w.loop_end);
      }
      put(b, at + 0x140, v.res, sizeof v.res);
      put_v(b, at + 0x158, v.clear_dropped);
      put_v(b, at + 0x159, v.flush);
      put_v(b, at + 0x15C, v.flags);
      at += 368;
    }
    b.resize(at);
    const size_t fx_at = at;
    for (const effect &e : effects) {
      put_v(b, at, e.type);
      put_v(b, at + 1, e.is_new);
      put_v(b, at + 2, e.enabled);
      put_v(b, at + 4, e.mix);
      put_v(b, at + 0x18, e.order);
      if (!e.params.empty()) put(b, at + 0x20, e.params.data(), e.params.size());
      at += 192;
    }
    b.resize(at);
    // No resize is needed here, since the raw bytes end exactly at the new `at`. The empty check
    // keeps a possibly null data() away from memcpy.
    if (!splitter.empty()) put(b, at, splitter.data(), splitter.size()), at += splitter.size();
    const size_t mix_at = at;
    // This form puts a 32-byte header with a marker and the mix count before the entries; mix_at
    // is taken before it, so the section size includes it.
    if (changed_mix_form) {
      put_v(b, at, uint32_t(0xCAFEBABE));
      put_v(b, at + 4, uint32_t(mixes.size()));
      at += 32;
    }
    for (const mix &m : mixes) {
      put_v(b, at, m.volume);
      put_v(b, at + 0x08, m.buffers);
      put_v(b, at + 0x0C, m.in_use);
      put_v(b, at + 0x10, m.id);
      put(b, at + 0x24, m.matrix, sizeof m.matrix);
      put_v(b, at + 0x924, m.dest);
      put_v(b, at + 0x928, m.dest_splitter);
      at += 2352;
    }
    b.resize(at);
    const size_t sink_at = at;
    for (const sink &s : sinks) {
      put_v(b, at, s.type);
      put_v(b, at + 1, s.in_use);
      put_v(b, at + 0x120, s.inputs);
      put(b, at + 0x124, s.input, 6);
      at += 320;
    }
    // The performance section is only zeros of the requested length.
    b.resize(at + perf_size);
    const size_t total = b.size();
    // The 64 header bytes already exist, so these writes change them in place and leave the total
    // as measured.
    put_v(b, 0x00, rev);
    put_v(b, 0x04, behaviour_size);
    put_v(b, 0x08, uint32_t(res_at - pool_at));
    put_v(b, 0x0C, uint32_t(fx_at - voice_at));
    put_v(b, 0x10, uint32_t(voice_at - res_at));
    // The splitter bytes lie between effects and mixes and have no size word of their own, so they
    // are taken out here. One effect and 48 splitter bytes: 240 - 48 = 192.
    put_v(b, 0x14, uint32_t(mix_at - splitter.size() - fx_at));
    put_v(b, 0x18, uint32_t(sink_at - mix_at));
    put_v(b, 0x1C, uint32_t(total - perf_size - sink_at));
    put_v(b, 0x20, perf_size);
    put_v(b, 0x3C, uint32_t(total));
    return b;
  }
};

// Effect parameter blocks (from offset 0x20 of the entry). Gains in Q14.
inline int32_t q14(double v) { return int32_t(v * 16384.0 + (v < 0 ? -0.5 : 0.5)); }

struct delay_block {
  int8_t in[6] = {0, 1, 2, 3, 4, 5}, out[6] = {0, 1, 2, 3, 4, 5};
  uint16_t max_channels = 2, channels = 2;
  uint32_t max_ms = 100, ms = 10;
  double rate_hz = 48000, in_gain = 1, feedback = 0, wet = 1, dry = 0, spread = 0, lowpass = 0;
  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> b(52, 0);
    put(b, 0, in, 6);
    put(b, 6, out, 6);
    put_v(b, 0x0C, max_channels);
    put_v(b, 0x0E, channels);
    put_v(b, 0x10, max_ms);
    put_v(b, 0x14, ms);
    // The rate is in Hz and in Q14 too: 48000 becomes 786432000. From 131072 Hz up it would no
    // longer fit in 32 bits.
    put_v(b, 0x18, q14(rate_hz));
    put_v(b, 0x1C, q14(in_gain));
    put_v(b, 0x20, q14(feedback));
    put_v(b, 0x24, q14(wet));
    put_v(b, 0x28, q14(dry));
    put_v(b, 0x2C, q14(spread));
    put_v(b, 0x30, q14(lowpass));
    return b;
  }
};

struct reverb_block {
  int8_t in[6] = {0, 1, 2, 3, 4, 5}, out[6] = {0, 1, 2, 3, 4, 5};
  uint16_t max_channels = 2, channels = 2;
  // In kHz, unlike the delay block's rate in Hz.
  double rate_khz = 48;
  int32_t early_mode = 1;
  double early_gain = 0.5, pre_delay_ms = 10;
  int32_t late_mode = 1;
  double late_gain = 0.5, decay_s = 1.5, hf_ratio = 0.6, colouration = 0.5, reverb_gain = 1, out_gain = 1, dry = 1;
  std::vector<uint8_t> bytes() const {
    // The last field ends at 64; the four bytes after it stay zero.
    std::vector<uint8_t> b(68, 0);
    put(b, 0, in, 6);
    put(b, 6, out, 6);
    put_v(b, 0x0C, max_channels);
    put_v(b, 0x0E, channels);
    put_v(b, 0x10, q14(rate_khz));
    put_v(b, 0x14, early_mode);
    put_v(b, 0x18, q14(early_gain));
    put_v(b, 0x1C, q14(pre_delay_ms));
    put_v(b, 0x20, late_mode);
    put_v(b, 0x24, q14(late_gain));
    put_v(b, 0x28, q14(decay_s));
    // Rounded to the nearest step: 0.6 is stored as 9830 and reads back as about 0.59998, so a
    // model should work from the block, not from the field.
    put_v(b, 0x2C, q14(hf_ratio));
    put_v(b, 0x30, q14(colouration));
    put_v(b, 0x34, q14(reverb_gain));
    put_v(b, 0x38, q14(out_gain));
    put_v(b, 0x3C, q14(dry));
    return b;
  }
};

struct i3dl2_block {
  int8_t in[6] = {0, 1, 2, 3, 4, 5}, out[6] = {0, 1, 2, 3, 4, 5};
  uint16_t max_channels = 2, channels = 2;
  uint32_t rate = 48000;
  // Plain floats, not Q14. Levels act as 10^(x / 2000) in the model, so -600 is about half; the
  // two delays are in seconds, diffusion and density in per cent.
  float room_hf = -100, hf_ref = 5000, decay = 1.5f, decay_hf = 0.8f, room = -1000, reflections = -600, reverb = 0,
        diffusion = 100, reflections_delay = 0.007f, reverb_delay = 0.011f, density = 100, dry = 1;
  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> b(72, 0);
    put(b, 0, in, 6);
    put(b, 6, out, 6);
    put_v(b, 0x0C, max_channels);
    put_v(b, 0x0E, channels);
    put_v(b, 0x14, rate);
    // The order here is the layout: twelve floats from 0x18, room_hf first and dry at 0x44, fill
    // the block to its 72 bytes.
    const float f[] = {room_hf,           hf_ref,       decay,   decay_hf, room, reflections, reverb, diffusion,
                       reflections_delay, reverb_delay, density, dry};
    put(b, 0x18, f, sizeof f);
    return b;
  }
};

// A final mix (mix 0) of `buffers` buffers and a device sink reading 0 and 1:
// the least a frame needs to be heard.
inline void final_mix(update &u, uint32_t buffers = 2) {
  // Appended, so call this before adding other mixes: outside the changed-mix form the id is not
  // read and only the position makes it mix 0.
  mix m;
  m.buffers = buffers;
  u.mixes.push_back(m);
  u.sinks.push_back(sink{});
}

// A voice channel resource sending to the given mix buffer with a volume.
inline resource route(uint32_t id, uint32_t buffer, float volume = 1) {
  resource r;
  r.id = id;
  // The buffer must be below 24, as it is not checked; the other volumes stay zero.
  r.vol[buffer] = volume;
  return r;
}

}  // namespace audt
