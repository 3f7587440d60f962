// Sample-level steps of the audio renderer's voices: DSP-ADPCM decoding, the
// four-point (Catmull-Rom) resampler, the voice biquad and volume-ramped
// mixing into a mix buffer. Plain functions over host arrays.
#pragma once

#include <cstdint>

enum : uint32_t {
  ADPCM_FRAME_BYTES = 8,
  ADPCM_FRAME_SAMPLES = 14,
  ADPCM_COEFS = 16,  // eight pairs of signed 16-bit coefficients
};

// One DSP-ADPCM sample from its signed 4-bit code and its frame's header byte
// (bits 4..6 choose the coefficient pair, bits 0..3 the scale). Products and
// sums are 64-bit: a scale of 15 with full-scale histories does not fit 32
// bits. The histories move on by one.
int16_t adpcm_sample(int nibble, uint8_t header, const int16_t coefs[ADPCM_COEFS], int16_t *h1, int16_t *h2);

// Decodes `count` samples from sample position `pos` of ADPCM data of `size`
// bytes into out. A sample whose byte lies at or beyond `size` decodes as 0
// and leaves the histories as they were.
void adpcm_decode(const uint8_t *data, uint64_t size, uint64_t pos, uint32_t count, const int16_t coefs[ADPCM_COEFS],
                  int16_t *h1, int16_t *h2, int16_t *out);

// Resamples n outputs from src, which holds 4 history samples and then m new
// ones: output j is taken at position frac + j * step, between src[i + 1] and
// src[i + 2] for i = trunc(position) (at most m). A step of exactly 1 with
// frac 0 copies samples; otherwise the four points are interpolated.
void resample_cubic(const int16_t *src, uint32_t m, double frac, double step, uint32_t n, float *out);

// The voice filter: y = b0 x + z1; z1 = b1 x + a1 y + z2; z2 = b2 x + a2 y,
// with coefficients {b0, b1, b2, a1, a2}, in place over n samples.
void biquad_run(const float c[5], float state[2], float *io, uint32_t n);

// biquad_run on `lanes` (2 to 4) filters at once, each with its own
// coefficients, state and samples, with the same results as one at a time.
void biquad_run_lanes(const float *const c[4], float *const state[4], float *const io[4], uint32_t lanes, uint32_t n);

// Adds src to dst with a gain moving linearly from `before` (at sample 0)
// towards `now` (reached just after sample n - 1).
void mix_ramp(float *dst, const float *src, uint32_t n, float before, float now);

// One output sample on the [-1, 1] scale from a mix value on the 16-bit
// scale; NaN becomes 0.
float to_output(float v);
