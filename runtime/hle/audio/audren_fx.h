// The audio renderer's effects: a multi-tap delay, a reverb and an I3DL2
// reverb, each running on the sample buffers of the mix it belongs to. Their
// parameter blocks arrive with the game's updates, which (re)initialise or
// retune them under the renderer lock; the mixer runs them once per frame.
// Every value written into a filter state or a delay line is flushed to 0 when
// it is tiny or not finite, so a bad parameter can never leave a line ringing
// with NaN for the rest of the session.
#pragma once

#include <cstdint>

enum : uint8_t { FX_TYPE_DELAY = 3, FX_TYPE_REVERB = 4, FX_TYPE_I3DL2 = 5 };
enum : uint32_t { FX_ENTRY_SIZE = 192, FX_PARAMS_OFFSET = 0x20, FX_MAX_CHANNELS = 6 };

// A delay line read before it is written: `end` is the cycle length (0 acts as 1).
struct fx_line {
  float *buf;  // max + 1 entries
  uint32_t pos, end, delay, max;
  float coef;  // diffusion lines only
};

// A delay line with separate read and write positions.
struct fx_rwline {
  float *buf;  // max + 1 entries
  uint32_t rpos, wpos, delay, max;
  float coef;  // all-pass lines only
};

struct fx_delay {
  uint8_t block[52];
  fx_line line[6];
  float lp_state[6];
  int64_t applied_time;  // -1 after initialisation
  uint32_t rate_khz;
  float fb_self, fb_self2, fb_cross, lp, lp_inv;
  float in_gain, wet, dry;
};

struct fx_reverb {
  uint8_t applied[68];  // last applied block, for change detection
  uint8_t block[68];    // working copy
  fx_line fdn[4], diff[4], pre, centre;
  uint32_t tap_delay[10];
  float tap_gain[10];
  uint32_t pre_delay;
  float a[4], b[4], lp_state[4];
  uint32_t rate_khz;
};

struct fx_i3dl2 {
  uint8_t block[72];
  fx_rwline fdn[4], early, centre, ap_a[4], ap_b[4];
  uint32_t tap_delay[20];
  uint32_t late_delay;
  float dry;
  float in_state, b_in;
  float early_gain, late_gain;
  float b0[4], b1[4], a1[4], z[4];
  uint32_t rate_khz;
};

struct audren_effect {
  uint8_t type;
  uint8_t enabled;
  int32_t mix_id;
  uint32_t order;
  uint8_t initialised;   // delay and I3DL2
  uint32_t reverb_init;  // reverb
  fx_delay delay;
  fx_reverb reverb;
  fx_i3dl2 i3dl2;
};

// Takes one effect entry of an update (192 bytes) into the record: type,
// enabled, mix and order, then the type's initialisation or retuning.
void fx_entry_update(audren_effect *e, const uint8_t entry[FX_ENTRY_SIZE]);
// Frees the delay lines of every type.
void fx_free(audren_effect *e);

// The processing steps on their own, for one block of n samples per channel;
// in[ch] and out[ch] may name the same buffer.
void fx_delay_process(fx_delay *d, const float *const *in, float *const *out, uint32_t channels, uint32_t n);
void fx_reverb_process(fx_reverb *v, const float *const *in, float *const *out, uint32_t channels, uint32_t n);
void fx_i3dl2_process(fx_i3dl2 *v, const float *const *in, float *const *out, uint32_t channels, uint32_t n);
