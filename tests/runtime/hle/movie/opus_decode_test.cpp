// The Opus decoder behind "hwopus" against libopus decoding the same
// packets: the game's rate is reached by averaging the 48 kHz output, a
// stereo decoder repeats a mono stream, a short output takes whole sample
// frames only, and damaged framing gets the service's error.
#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cmath>
#include <vector>

#include "hle/movie/opus_decode.h"
#include "hle/audio/pcm_s16.h"
#include "runtime/hle/services/heaps_capture.h"
#include "runtime/hle/movie/opus_fixture.h"

namespace {

using opust::encode;
using opust::framed;

// Runs the same libopus-encoded packets through two decoders, or through one decoder in two ways,
// and compares the samples that come out. The run helper frames a packet, decodes it into a
// guarded buffer and hands back the samples with the count the decoder reported; cases about
// resets and refusals call opus_decode_packet themselves. A decoder carries history from one
// packet to the next, so both sides of a comparison have to see the same packets in the same
// order. Decoders are opened inside a case and never shared between cases.
struct decoded {
  std::vector<int16_t> samples;
  uint32_t count;
};

// For packets that must decode: the checks are EXPECTs because ASSERT cannot be used in a function
// that returns a value. The returned samples cover the whole buffer, so only the first count *
// channels of them are decoded sound.
decoded run(opus_decoder_state *s, const std::vector<uint8_t> &packet, size_t out_bytes) {
  const std::vector<uint8_t> in = framed(packet);
  std::vector<uint8_t> out(out_bytes + 1, 0xEE);  // one byte past the buffer, never written
  opus_decode_result r{};
  EXPECT_EQ(opus_decode_packet(s, in.data(), in.size(), out.data(), out_bytes, false, &r), 0u);
  // The 8 bytes are the header framed() puts before the payload.
  EXPECT_EQ(r.consumed, packet.size() + 8);
  EXPECT_EQ(out[out_bytes], 0xEE);
  decoded d{std::vector<int16_t>(out_bytes / 2), r.samples};
  // An odd buffer size is rounded down to whole samples: 1001 bytes give 500 samples and copy 1000
  // bytes.
  memcpy(d.samples.data(), out.data(), out_bytes / 2 * 2);
  return d;
}

TEST(OpusDecode, SamplesAreLibopusOutputAveragedToTheGamesRate) {
  struct row {
    uint32_t rate, channels, stream_channels;
  } rows[] = {{48000, 2, 2}, {48000, 1, 1}, {24000, 2, 2}, {16000, 1, 1}, {0, 2, 2}, {96000, 1, 1}, {24000, 2, 1}};
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << r.rate << " Hz, " << r.channels << " ch from " << r.stream_channels);
    const auto packets = encode(int(r.stream_channels), 25);
    int err = 0;
    // The reference stays at 48 kHz and at the stream's own channel count, so the averaging and
    // the channel repeat are worked out here and not by libopus. It lives across all packets to
    // keep the same history as s.
    OpusDecoder *ref = opus_decoder_create(48000, int(r.stream_channels), &err);
    ASSERT_EQ(err, OPUS_OK);
    opus_decoder_state *s = nullptr;
    ASSERT_EQ(opus_open(r.rate, r.channels, &s), OPUS_OPEN_OK);
    // How many 48 kHz frames make one output frame: 24000 gives 2, 16000 gives 3. Rates of 0 and
    // 96000 fall back to 1; without the range check the first would divide by zero here, and the
    // second would give 0 and divide by zero below.
    const uint32_t d = r.rate >= 1 && r.rate <= 47999 ? 48000 / r.rate : 1;
    int worst = 0;
    for (const auto &p : packets) {
      // 5760 frames is 120 ms at 48 kHz, the longest an Opus packet can be.
      std::vector<float> pcm(5760 * r.stream_channels);
      const int n = opus_decode_float(ref, p.data(), int(p.size()), pcm.data(), 5760, 0);
      ASSERT_EQ(n, 960);
      // 8192 bytes exceed the largest result here, 960 stereo frames or 3840 bytes, so the output
      // size never limits the count.
      const decoded got = run(s, p, 8192);
      ASSERT_EQ(got.count, uint32_t(n) / d);
      for (uint32_t i = 0; i < got.count; i++)
        for (uint32_t c = 0; c < r.channels; c++) {
          // Clamps to the stream's last channel: with a mono stream both output channels read
          // channel 0.
          const uint32_t sc = std::min(c, r.stream_channels - 1);
          float sum = 0;
          // With d = 2, output frame 3 is the mean of reference frames 6 and 7.
          for (uint32_t k = 0; k < d; k++) sum += pcm[(i * d + k) * r.stream_channels + sc];
          worst = std::max(worst, std::abs(int(got.samples[i * r.channels + c]) - int(pcm_float_to_s16(sum / float(d)))));
        }
    }
    // FFmpeg's decoder and libopus compute in floating point in their own order.
    EXPECT_LE(worst, 2);
    opus_close(s);
    opus_decoder_destroy(ref);
  }
}

TEST(OpusDecode, AStereoDecoderRepeatsAMonoStream) {
  const auto packets = encode(1, 5);
  opus_decoder_state *s = nullptr;
  ASSERT_EQ(opus_open(48000, 2, &s), OPUS_OPEN_OK);
  for (const auto &p : packets) {
    const decoded got = run(s, p, 960 * 4);
    ASSERT_EQ(got.count, 960u);
    for (uint32_t i = 0; i < 960; i++) ASSERT_EQ(got.samples[2 * i], got.samples[2 * i + 1]);
  }
  opus_close(s);
}

TEST(OpusDecode, AShortOutputTakesWholeSampleFramesOnly) {
  const auto packets = encode(2, 3);
  opus_decoder_state *a = nullptr, *b = nullptr;
  ASSERT_EQ(opus_open(48000, 2, &a), OPUS_OPEN_OK);
  ASSERT_EQ(opus_open(48000, 2, &b), OPUS_OPEN_OK);
  for (const auto &p : packets) {
    // Two decoders, because each must see every packet once. Comparing over several packets also
    // shows that a short output leaves the history for the next packet intact.
    const decoded whole = run(a, p, 960 * 4);
    const decoded part = run(b, p, 1001);  // 250 sample frames and a byte
    ASSERT_EQ(part.count, 250u);
    for (size_t i = 0; i < 500; i++) ASSERT_EQ(part.samples[i], whole.samples[i]);
  }
  opus_close(a);
  opus_close(b);
}

// Three decoders get the sixth packet: s after five packets and with a reset, fresh with no
// history, and kept after the same five packets without a reset. The reset must make s match fresh
// byte for byte.
TEST(OpusDecode, AResetDropsTheDecodersHistory) {
  const auto packets = encode(1, 6);
  opus_decoder_state *s = nullptr, *fresh = nullptr;
  ASSERT_EQ(opus_open(48000, 1, &s), OPUS_OPEN_OK);
  ASSERT_EQ(opus_open(48000, 1, &fresh), OPUS_OPEN_OK);
  for (int i = 0; i < 5; i++) run(s, packets[size_t(i)], 1920);
  const std::vector<uint8_t> in = framed(packets[5]);
  std::vector<uint8_t> after(1920), ref(1920), without(1920);
  opus_decode_result r{};
  ASSERT_EQ(opus_decode_packet(fresh, in.data(), in.size(), ref.data(), ref.size(), false, &r), 0u);
  opus_decoder_state *kept = nullptr;
  ASSERT_EQ(opus_open(48000, 1, &kept), OPUS_OPEN_OK);
  for (int i = 0; i < 5; i++) run(kept, packets[size_t(i)], 1920);
  ASSERT_EQ(opus_decode_packet(kept, in.data(), in.size(), without.data(), without.size(), false, &r), 0u);
  ASSERT_EQ(opus_decode_packet(s, in.data(), in.size(), after.data(), after.size(), true, &r), 0u);
  EXPECT_EQ(after, ref);
  EXPECT_NE(without, ref) << "the history matters, or the reset proves nothing";
  opus_close(s);
  opus_close(fresh);
  opus_close(kept);
}

TEST(OpusDecode, DamagedFramingIsRefused) {
  opus_decoder_state *s = nullptr;
  ASSERT_EQ(opus_open(48000, 2, &s), OPUS_OPEN_OK);
  const std::vector<uint8_t> good = framed(encode(2, 1)[0]);
  std::vector<uint8_t> out(4096);
  opus_decode_result r{};
  struct row {
    const char *what;
    std::vector<uint8_t> in;
    // Given apart from the vector, so that a row can announce fewer bytes than it holds.
    size_t size;
  } rows[] = {
      {"shorter than the header", {0, 0, 0, 0, 0, 0, 0}, 7},
      {"payload past the input", good, good.size() - 1},
      // 0xFFFFFFF8 + 8 wraps to 0 in 32 bits.
      {"payload size that wraps", {0xFF, 0xFF, 0xFF, 0xF8, 0, 0, 0, 0}, 8},
      {"payload size of 2^32 - 1", {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 1}, 9},
  };
  for (const row &t : rows)
    EXPECT_EQ(opus_decode_packet(s, t.in.data(), t.size, out.data(), out.size(), false, &r), OPUS_RESULT_BAD_INPUT)
        << t.what;
  EXPECT_EQ(opus_decode_packet(s, nullptr, 0, out.data(), out.size(), false, &r), OPUS_RESULT_BAD_INPUT);
  EXPECT_EQ(opus_decode_packet(s, good.data(), good.size(), nullptr, 0, false, &r), OPUS_RESULT_BAD_INPUT);
  // Framing that fits around a payload the decoder refuses: no samples, logged.
  std::vector<uint8_t> junk = {0, 0, 0, 0, 0, 0, 0, 0};
  // Capturing starts after the refusals above, so the log holds only what the empty payload
  // causes.
  stderr_capture cap;
  ASSERT_EQ(opus_decode_packet(s, junk.data(), junk.size(), out.data(), out.size(), false, &r), 0u);
  EXPECT_EQ(r.samples, 0u);
  EXPECT_EQ(r.consumed, 8u);
  EXPECT_EQ(count_of(cap.stop(), "[hwopus] packet of 0 bytes failed to decode\n"), 1);
  // The decoder still works afterwards.
  ASSERT_EQ(opus_decode_packet(s, good.data(), good.size(), out.data(), out.size(), false, &r), 0u);
  // r held 0 samples from the failed packet, so 960 shows that this call filled it in again.
  EXPECT_EQ(r.samples, 960u);
  opus_close(s);
}

TEST(OpusDecode, OnlyOneOrTwoChannelsOpen) {
  for (uint32_t c : {0u, 3u, 6u, 0xFFFFFFFFu}) {
    // A non-null start value, so that the null check below proves a failed open clears the
    // pointer.
    opus_decoder_state *s = reinterpret_cast<opus_decoder_state *>(1);
    EXPECT_EQ(opus_open(48000, c, &s), OPUS_OPEN_FAILED) << c;
    EXPECT_EQ(s, nullptr);
  }
}

}  // namespace
