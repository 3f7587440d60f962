// Float samples to signed 16-bit as the console's decoders deliver them:
// clamped to [-1, 1], scaled by 32767 and truncated toward zero (so full
// scale is +-32767); NaN is silence.
#pragma once

#include <cstdint>

inline int16_t pcm_float_to_s16(float v) {
  if (!(v == v)) return 0;
  if (v > 1.0f) v = 1.0f;
  if (v < -1.0f) v = -1.0f;
  return int16_t(v * 32767.0f);
}
