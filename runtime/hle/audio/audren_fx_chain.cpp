// Running the effects of a mix in their processing order on its buffers,
// and the effect-level report.
#include "hle/audio/audren_fx_chain.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "hle/audio/audren_core.h"
#include "platform/rt_log.h"

// Runs the effects attached to a mix directly on that mix's buffers, in the order the renderer
// lists them. Each effect reads what the ones before it left there, so the order shapes the sound.
// With the level report on, energy before and after is summed per effect slot, and fx_report_frame
// prints and clears the sums every 200 frames.
RT_LOG_DEFINE(fxlog, "[audren] ");

namespace {

uint16_t rd16(const uint8_t *p) {
  uint16_t v;
  memcpy(&v, p, 2);
  return v;
}

// --- Level report ---------------------------------------------------------

bool fx_log_on() {
  // Read from the environment at the first call only; the answer then holds for the whole process.
  static const bool on = [] {
    const char *v = getenv("CORVHOST_AUDIO_FX_LOG");
    return v && *v;
  }();
  return on;
}
bool no_reverb() {
  static const bool on = [] {
    const char *v = getenv("CORVHOST_NO_REVERB");
    return v && *v;
  }();
  return on;
}
long reverb_toggle() {
  static const long n = [] {
    const char *v = getenv("CORVHOST_REVERB_TOGGLE");
    return v && *v ? strtol(v, nullptr, 10) : 0L;
  }();
  return n;
}

// Process-wide and unlocked, as a diagnostic may be.
double g_fx_in[16], g_fx_out[16];
uint8_t g_fx_type[16];

double energy(const float *const *bufs, uint32_t channels, uint32_t n) {
  double s = 0;
  for (uint32_t c = 0; c < channels; c++)
    for (uint32_t j = 0; j < n; j++) s += double(bufs[c][j]) * bufs[c][j];
  return s;
}

}  // namespace

void apply_effects(audren_core *r, uint32_t index, audren_mix *mix, bool bypass) {
  if (!mix->buf) return;
  const uint32_t n = r->p.samples_per_frame;
  const long toggle = reverb_toggle();
  // A toggle of 200 processes frames 0 to 199, bypasses 200 to 399, and so on. All three switches
  // act on every effect type, not on the reverb alone.
  const bool off = bypass || no_reverb() || (toggle > 0 && (r->frames_rendered / uint64_t(toggle)) % 2 == 1);
  for (uint32_t i = 0; i < r->fx_order_count; i++) {
    const uint32_t slot = r->fx_order[i];
    audren_effect *e = &r->effects[slot];
    if (e->mix_id < 0 || uint32_t(e->mix_id) != index) continue;
    const uint8_t *block;
    switch (e->type) {
      case FX_TYPE_DELAY: block = e->initialised ? e->delay.block : nullptr; break;
      case FX_TYPE_REVERB: block = e->reverb_init ? e->reverb.block : nullptr; break;
      case FX_TYPE_I3DL2: block = e->initialised ? e->i3dl2.block : nullptr; break;
      default: block = nullptr;
    }
    // An effect that isn't initialised is skipped outright, without the copy from inputs to
    // outputs that a bypassed one makes.
    if (!block) continue;
    const uint32_t channels = rd16(block + 0x0E);
    if (channels == 0 || channels > FX_MAX_CHANNELS) continue;
    const float *in[FX_MAX_CHANNELS];
    float *out[FX_MAX_CHANNELS];
    bool usable = true;
    for (uint32_t c = 0; c < channels && usable; c++) {
      // Indices are signed bytes from the game: a negative one names no buffer.
      const int8_t si = int8_t(block[c]), so = int8_t(block[6 + c]);
      // Indices wrap at 24, so 25 names buffer 1. One unusable index drops the whole effect before
      // any sample is touched.
      if (si < 0 || so < 0 || uint32_t(si % 24) >= mix->buffer_count || uint32_t(so % 24) >= mix->buffer_count) {
        usable = false;
        break;
      }
      in[c] = mix->buf + size_t(si % 24) * n;
      out[c] = mix->buf + size_t(so % 24) * n;
    }
    if (!usable) continue;
    const bool log = fx_log_on() && slot < 16;
    if (log) {
      // Measured before processing, because the outputs may overwrite these same buffers.
      g_fx_in[slot] += energy(in, channels, n);
      g_fx_type[slot] = e->type;
    }
    if (off || !e->enabled) {
      for (uint32_t c = 0; c < channels; c++)
        if (out[c] != in[c]) memcpy(out[c], in[c], n * sizeof(float));
    } else {
      switch (e->type) {
        case FX_TYPE_DELAY: fx_delay_process(&e->delay, in, out, channels, n); break;
        case FX_TYPE_REVERB: fx_reverb_process(&e->reverb, in, out, channels, n); break;
        case FX_TYPE_I3DL2: fx_i3dl2_process(&e->i3dl2, in, out, channels, n); break;
      }
    }
    if (log) g_fx_out[slot] += energy(out, channels, n);
  }
}

void fx_report_frame(uint64_t frames_rendered, uint32_t n) {
  if (!fx_log_on() || (frames_rendered + 1) % 200 != 0) return;
  // 0 dB is one channel of full-scale sine over 200 frames, whose mean square is half the squared
  // peak. The 1e-30 below keeps the logarithm finite, so silence reads -300 dB.
  const double full = double(n) * 200 * 32768.0 * 32768.0 * 0.5;
  for (int s = 0; s < 16; s++) {
    if (!g_fx_type[s]) continue;
    fxlog("fx %u type %u: in %.1f dB, out %.1f dB\n", s, g_fx_type[s], 10 * std::log10(g_fx_in[s] / full + 1e-30),
          10 * std::log10(g_fx_out[s] / full + 1e-30));
    g_fx_in[s] = g_fx_out[s] = 0;
    g_fx_type[s] = 0;
  }
}
