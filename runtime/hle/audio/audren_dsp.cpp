// Sample-level steps of the audio renderer's voices.
#include "hle/audio/audren_dsp.h"

#include <algorithm>

int16_t adpcm_sample(int nibble, uint8_t header, const int16_t coefs[ADPCM_COEFS], int16_t *h1, int16_t *h2) {
  const int pair = (header >> 4) & 7, scale = header & 15;
  const int64_t c0 = coefs[pair * 2], c1 = coefs[pair * 2 + 1];
  const int64_t v = (int64_t(nibble) * (int64_t(1) << (scale + 11)) + c0 * *h1 + c1 * *h2 + 1024) >> 11;
  const int16_t s = int16_t(std::clamp<int64_t>(v, -32768, 32767));
  *h2 = *h1;
  *h1 = s;
  return s;
}

void adpcm_decode(const uint8_t *data, uint64_t size, uint64_t pos, uint32_t count, const int16_t coefs[ADPCM_COEFS],
                  int16_t *h1, int16_t *h2, int16_t *out) {
  for (uint32_t i = 0; i < count; i++, pos++) {
    const uint64_t frame = pos / ADPCM_FRAME_SAMPLES, within = pos % ADPCM_FRAME_SAMPLES;
    const uint64_t at = frame * ADPCM_FRAME_BYTES + 1 + within / 2;
    if (at >= size) {
      out[i] = 0;
      continue;
    }
    const uint8_t byte = data[at];
    const int nibble = within % 2 == 0 ? int8_t(byte) >> 4 : int8_t(uint8_t(byte << 4)) >> 4;
    out[i] = adpcm_sample(nibble, data[frame * ADPCM_FRAME_BYTES], coefs, h1, h2);
  }
}

void resample_cubic(const int16_t *src, uint32_t m, double frac, double step, uint32_t n, float *out) {
  if (step == 1.0 && frac == 0.0) {
    // Whole-sample positions: src[j + 1], clamped like the interpolating path.
    for (uint32_t j = 0; j < n; j++) out[j] = src[std::min(j, m) + 1];
    return;
  }
  for (uint32_t j = 0; j < n; j++) {
    const double p = frac + double(j) * step;
    const double whole = double(int64_t(p));
    const uint32_t i = whole >= m ? m : uint32_t(whole);
    const float t = float(p - whole);
    const float s0 = src[i], s1 = src[i + 1], s2 = src[i + 2], s3 = src[i + 3];
    out[j] = s1 + t * (0.5f * (s2 - s0) +
                       t * ((s0 - 2.5f * s1 + 2 * s2 - 0.5f * s3) + t * (0.5f * (s3 - s0) + 1.5f * (s1 - s2))));
  }
}

void biquad_run(const float c[5], float state[2], float *io, uint32_t n) {
  float z1 = state[0], z2 = state[1];
  for (uint32_t j = 0; j < n; j++) {
    const float x = io[j], y = c[0] * x + z1;
    z1 = c[1] * x + c[3] * y + z2;
    z2 = c[2] * x + c[4] * y;
    io[j] = y;
  }
  state[0] = z1;
  state[1] = z2;
}

void mix_ramp(float *dst, const float *src, uint32_t n, float before, float now) {
  if (before == now) {
    for (uint32_t j = 0; j < n; j++) dst[j] += now * src[j];
    return;
  }
  const float step = (now - before) / float(n);
  for (uint32_t j = 0; j < n; j++) dst[j] += (before + step * float(j)) * src[j];
}

float to_output(float v) {
  const float o = v * (1.0f / 32768.0f);
  if (!(o == o)) return 0.0f;
  return std::clamp(o, -1.0f, 1.0f);
}
