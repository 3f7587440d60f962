// Sample-level steps of the audio renderer's voices.
#include "hle/audio/audren_dsp.h"

#include <algorithm>

#include <emmintrin.h>
#include <xmmintrin.h>

int16_t adpcm_sample(int nibble, uint8_t header, const int16_t coefs[ADPCM_COEFS], int16_t *h1, int16_t *h2) {
  const int pair = (header >> 4) & 7, scale = header & 15;
  const int64_t c0 = coefs[pair * 2], c1 = coefs[pair * 2 + 1];
  const int64_t v = (int64_t(nibble) * (int64_t(1) << (scale + 11)) + c0 * *h1 + c1 * *h2 + 1024) >> 11;
  const int16_t s = int16_t(std::clamp<int64_t>(v, -32768, 32767));
  *h2 = *h1;
  *h1 = s;
  return s;
}

namespace {

// The samples of one frame whose 8 bytes all lie inside the data, from
// sample `within` of it on: the header is read once, and the prediction's
// parts that do not wait for the previous sample are summed first, so that
// the chain from one sample to the next is one multiply, an add and a
// shift (the clamp is a branch that real data rarely takes).
inline void adpcm_frame(const uint8_t *frame, uint32_t within, uint32_t count, const int16_t coefs[ADPCM_COEFS],
                        int64_t &h1, int64_t &h2, int16_t *out) {
  const int pair = (frame[0] >> 4) & 7, scale = frame[0] & 15;
  const int64_t c0 = coefs[pair * 2], c1 = coefs[pair * 2 + 1], unit = int64_t(1) << (scale + 11);
  for (uint32_t k = 0; k < count; k++) {
    const uint32_t w = within + k;
    const uint8_t byte = frame[1 + w / 2];
    const int nibble = w % 2 == 0 ? int8_t(byte) >> 4 : int8_t(uint8_t(byte << 4)) >> 4;
    const int64_t rest = int64_t(nibble) * unit + c1 * h2 + 1024;
    int64_t v = (c0 * h1 + rest) >> 11;
    if (__builtin_expect(v < -32768 || v > 32767, 0)) v = v < 0 ? -32768 : 32767;
    h2 = h1;
    h1 = v;
    out[k] = int16_t(v);
  }
}

}  // namespace

void adpcm_decode(const uint8_t *data, uint64_t size, uint64_t pos, uint32_t count, const int16_t coefs[ADPCM_COEFS],
                  int16_t *h1, int16_t *h2, int16_t *out) {
  int64_t a = *h1, b = *h2;
  while (count > 0) {
    const uint64_t frame = pos / ADPCM_FRAME_SAMPLES;
    const uint32_t within = uint32_t(pos % ADPCM_FRAME_SAMPLES);
    const uint32_t take = std::min<uint32_t>(count, ADPCM_FRAME_SAMPLES - within);
    if (frame < size / ADPCM_FRAME_BYTES) {
      adpcm_frame(data + frame * ADPCM_FRAME_BYTES, within, take, coefs, a, b, out);
    } else {
      // The data ends inside this frame: sample by sample, and what lies
      // past the end decodes as 0 without moving the histories.
      int16_t x = int16_t(a), y = int16_t(b);
      for (uint32_t k = 0; k < take; k++) {
        const uint64_t w = within + k, at = frame * ADPCM_FRAME_BYTES + 1 + w / 2;
        if (at >= size) {
          out[k] = 0;
          continue;
        }
        const uint8_t byte = data[at];
        const int nibble = w % 2 == 0 ? int8_t(byte) >> 4 : int8_t(uint8_t(byte << 4)) >> 4;
        out[k] = adpcm_sample(nibble, data[frame * ADPCM_FRAME_BYTES], coefs, &x, &y);
      }
      a = x, b = y;
    }
    out += take;
    pos += take;
    count -= take;
  }
  *h1 = int16_t(a);
  *h2 = int16_t(b);
}

namespace {

// Catmull-Rom through s0..s3 at t, in the order of operations the scalar
// form below uses, so that both give the same bits.
inline float cubic(float s0, float s1, float s2, float s3, float t) {
  return s1 + t * (0.5f * (s2 - s0) +
                   t * ((s0 - 2.5f * s1 + 2 * s2 - 0.5f * s3) + t * (0.5f * (s3 - s0) + 1.5f * (s1 - s2))));
}

// The four source samples src[i..i+3] as floats, in one 8-byte load.
inline __m128 four_samples(const int16_t *src, uint32_t i) {
  const __m128i w = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(src + i));
  return _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(w, w), 16));
}

}  // namespace

void resample_cubic(const int16_t *src, uint32_t m, double frac, double step, uint32_t n, float *out) {
  if (step == 1.0 && frac == 0.0) {
    // Whole-sample positions: src[j + 1], clamped like the interpolating path.
    const uint32_t direct = std::min(n, m + 1);
    for (uint32_t j = 0; j < direct; j++) out[j] = src[j + 1];
    for (uint32_t j = direct; j < n; j++) out[j] = src[m + 1];
    return;
  }
  // Four outputs a round. The positions are the scalar form's doubles
  // (frac + j * step, truncated), two to a register; the four points of
  // each output are loaded together and turned into one vector per point,
  // then the polynomial runs on four outputs at once with the same
  // operations in the same order (no fused multiply-adds: SSE2 has none).
  const __m128d steps = _mm_set1_pd(step), fracs = _mm_set1_pd(frac);
  uint32_t j = 0;
  for (; j + 4 <= n; j += 4) {
    const __m128d j01 = _mm_cvtepi32_pd(_mm_set_epi32(0, 0, int(j + 1), int(j)));
    const __m128d j23 = _mm_cvtepi32_pd(_mm_set_epi32(0, 0, int(j + 3), int(j + 2)));
    const __m128d p01 = _mm_add_pd(fracs, _mm_mul_pd(j01, steps)), p23 = _mm_add_pd(fracs, _mm_mul_pd(j23, steps));
    const __m128i w01 = _mm_cvttpd_epi32(p01), w23 = _mm_cvttpd_epi32(p23);
    const __m128 t = _mm_movelh_ps(_mm_cvtpd_ps(_mm_sub_pd(p01, _mm_cvtepi32_pd(w01))),
                                   _mm_cvtpd_ps(_mm_sub_pd(p23, _mm_cvtepi32_pd(w23))));
    const uint32_t i0 = std::min(uint32_t(_mm_cvtsi128_si32(w01)), m);
    const uint32_t i1 = std::min(uint32_t(_mm_cvtsi128_si32(_mm_shuffle_epi32(w01, 1))), m);
    const uint32_t i2 = std::min(uint32_t(_mm_cvtsi128_si32(w23)), m);
    const uint32_t i3 = std::min(uint32_t(_mm_cvtsi128_si32(_mm_shuffle_epi32(w23, 1))), m);
    __m128 s0 = four_samples(src, i0), s1 = four_samples(src, i1), s2 = four_samples(src, i2),
           s3 = four_samples(src, i3);
    _MM_TRANSPOSE4_PS(s0, s1, s2, s3);
    const __m128 half = _mm_set1_ps(0.5f);
    const __m128 a = _mm_mul_ps(half, _mm_sub_ps(s2, s0));
    const __m128 b = _mm_sub_ps(_mm_add_ps(_mm_sub_ps(s0, _mm_mul_ps(_mm_set1_ps(2.5f), s1)), _mm_mul_ps(_mm_set1_ps(2.0f), s2)),
                                _mm_mul_ps(half, s3));
    const __m128 c = _mm_add_ps(_mm_mul_ps(half, _mm_sub_ps(s3, s0)), _mm_mul_ps(_mm_set1_ps(1.5f), _mm_sub_ps(s1, s2)));
    const __m128 inner = _mm_add_ps(a, _mm_mul_ps(t, _mm_add_ps(b, _mm_mul_ps(t, c))));
    _mm_storeu_ps(out + j, _mm_add_ps(s1, _mm_mul_ps(t, inner)));
  }
  for (; j < n; j++) {
    const double p = frac + double(j) * step;
    const double whole = double(int64_t(p));
    const uint32_t i = whole >= m ? m : uint32_t(whole);
    const float t = float(p - whole);
    out[j] = cubic(src[i], src[i + 1], src[i + 2], src[i + 3], t);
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

void biquad_run_lanes(const float *const c[4], float *const state[4], float *const io[4], uint32_t lanes, uint32_t n) {
  // Lanes past `lanes` read lane 0's samples with zero coefficients and
  // write nothing.
  float coef[5][4] = {}, z[2][4] = {};
  float *buf[4];
  for (uint32_t l = 0; l < 4; l++) {
    buf[l] = io[l < lanes ? l : 0];
    if (l >= lanes) continue;
    for (int k = 0; k < 5; k++) coef[k][l] = c[l][k];
    z[0][l] = state[l][0], z[1][l] = state[l][1];
  }
  const __m128 b0 = _mm_loadu_ps(coef[0]), b1 = _mm_loadu_ps(coef[1]), b2 = _mm_loadu_ps(coef[2]),
               a1 = _mm_loadu_ps(coef[3]), a2 = _mm_loadu_ps(coef[4]);
  __m128 z1 = _mm_loadu_ps(z[0]), z2 = _mm_loadu_ps(z[1]);
  // The operations of biquad_run, lane by lane, in its order.
  auto step = [&](__m128 x) {
    const __m128 y = _mm_add_ps(_mm_mul_ps(b0, x), z1);
    z1 = _mm_add_ps(_mm_add_ps(_mm_mul_ps(b1, x), _mm_mul_ps(a1, y)), z2);
    z2 = _mm_add_ps(_mm_mul_ps(b2, x), _mm_mul_ps(a2, y));
    return y;
  };
  uint32_t j = 0;
  for (; j + 4 <= n; j += 4) {
    // Four samples of each lane, turned into four vectors of one sample of
    // every lane, and back.
    __m128 r0 = _mm_loadu_ps(buf[0] + j), r1 = _mm_loadu_ps(buf[1] + j), r2 = _mm_loadu_ps(buf[2] + j),
           r3 = _mm_loadu_ps(buf[3] + j);
    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
    r0 = step(r0), r1 = step(r1), r2 = step(r2), r3 = step(r3);
    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
    const __m128 rows[4] = {r0, r1, r2, r3};
    for (uint32_t l = 0; l < lanes; l++) _mm_storeu_ps(buf[l] + j, rows[l]);
  }
  for (; j < n; j++) {
    alignas(16) float x[4], y[4];
    for (uint32_t l = 0; l < 4; l++) x[l] = buf[l][j];
    _mm_store_ps(y, step(_mm_load_ps(x)));
    for (uint32_t l = 0; l < lanes; l++) buf[l][j] = y[l];
  }
  _mm_storeu_ps(z[0], z1);
  _mm_storeu_ps(z[1], z2);
  for (uint32_t l = 0; l < lanes; l++) state[l][0] = z[0][l], state[l][1] = z[1][l];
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
