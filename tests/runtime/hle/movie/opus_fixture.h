// Opus packets for the Opus tests: a two-tone signal encoded by libopus in
// 20 ms packets, and the hardware decoder's framing around a payload.
#pragma once

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace opust {

// 20 ms Opus packets of a two-tone signal, encoded by libopus.
inline std::vector<std::vector<uint8_t>> encode(int channels, int packets) {
  int err = 0;
  OpusEncoder *enc = opus_encoder_create(48000, channels, OPUS_APPLICATION_AUDIO, &err);
  EXPECT_EQ(err, OPUS_OK);
  std::vector<std::vector<uint8_t>> out;
  std::vector<float> pcm(960 * size_t(channels));
  for (int p = 0; p < packets; p++) {
    for (int i = 0; i < 960; i++)
      for (int c = 0; c < channels; c++) {
        const double t = (p * 960 + i) / 48000.0;
        pcm[size_t(i) * channels + c] = float(0.4 * sin(2 * M_PI * (440 + 220 * c) * t) + 0.2 * sin(2 * M_PI * 3000 * t));
      }
    std::vector<uint8_t> b(1500);
    const int n = opus_encode_float(enc, pcm.data(), 960, b.data(), int(b.size()));
    EXPECT_GT(n, 0);
    b.resize(size_t(n));
    out.push_back(b);
  }
  opus_encoder_destroy(enc);
  return out;
}

// The service's framing: big-endian payload size, 4 bytes of final range, the payload.
inline std::vector<uint8_t> framed(const std::vector<uint8_t> &payload) {
  const uint32_t n = uint32_t(payload.size());
  std::vector<uint8_t> f = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n), 1, 2, 3, 4};
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

}  // namespace opust
