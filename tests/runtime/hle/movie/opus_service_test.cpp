// "hwopus" through real sessions: opening decoders (and refusing channel
// counts it has none for), the work buffer size, decoding framed packets
// from a send buffer into a receive buffer with the answers libopus gives
// for the same packets, the timed and resetting commands, and framing or
// buffers the service must refuse.
#include <gtest/gtest.h>
#include <unistd.h>
#include <opus/opus.h>

#include <cstring>
#include <string>
#include <vector>

#include "hle/movie/opus_decode.h"
#include "hle/audio/pcm_s16.h"
#include "core/ipc/ipc.h"
#include "runtime/hle/services/heaps_capture.h"
#include "runtime/hle/movie/opus_fixture.h"
#include "runtime/core/ipc/ipc_test_util.h"
#include "core/data/settings.h"
#include "support/own_process.h"

using ipct::client;
using ipct::reply;
using ipct::request;

namespace {

// Plays the game's side of the service over IPC. A decoder opens "hwopus", asks it for a decoder
// session with command 0 and keeps the returned handle; decode then sends one command to that
// handle, with the packet and the sample space described as buffers. The decoding history belongs
// to the session behind the handle, so cases that compare histories use separate decoders.
// Expected samples come from libopus or from a second session fed the same packets.
struct decoder {
  client c;
  uint32_t handle = 0;
  reply opened;
  // A refused open returns no handle, so handle stays 0 and opened keeps the result for the test
  // to check.
  decoder(uint32_t rate, uint32_t channels) {
    opened = c.call(c.open("hwopus"), 0, request().u32(rate).u32(channels));
    if (!opened.moves.empty()) handle = opened.moves[0];
  }
  // The close message goes out while c still exists, since members are destroyed after this body.
  // With no session there is nothing to close.
  ~decoder() {
    if (!handle) return;
    request q;
    q.type = IPC_TYPE_CLOSE;
    c.send(handle, q);
  }
  // One command on a framed packet in a send buffer; the samples come back
  // from the receive buffer.
  reply decode(uint32_t cmd, const std::vector<uint8_t> &in, uint32_t out_bytes, std::vector<int16_t> *samples,
               std::vector<uint8_t> args = {}) {
    // The extra bytes keep the request non-zero for an empty packet; the buffer descriptor below
    // still gives the packet's true size.
    uint8_t *src = ipct::scratch(in.size() + 16);
    // An empty vector may have a null data pointer, which memcpy must not be given even for 0
    // bytes.
    if (!in.empty()) memcpy(src, in.data(), in.size());
    uint8_t *dst = ipct::scratch(out_bytes);
    request q;
    q.args = args;
    q.a = {{reinterpret_cast<uint64_t>(src), in.size()}};
    q.b = {{reinterpret_cast<uint64_t>(dst), out_bytes}};
    reply r = c.call(handle, cmd, q);
    // Copies the whole receive buffer, not just the decoded part; the reply tells how many samples
    // count. Callers that only need the reply pass null.
    if (samples) samples->assign(reinterpret_cast<int16_t *>(dst), reinterpret_cast<int16_t *>(dst) + out_bytes / 2);
    return r;
  }
};

void decoders_open_for_one_or_two_channels() {
  stderr_capture cap;
  for (uint32_t ch : {0u, 3u}) {
    decoder d(48000, ch);
    EXPECT_EQ(d.opened.result, OPUS_RESULT_OPEN_FAILED) << ch;
    EXPECT_EQ(d.handle, 0u);
  }
  std::vector<decoder *> open;
  // All ten stay open together. Even turns open 48000 Hz mono and odd turns 24000 Hz stereo.
  for (int i = 0; i < 10; i++) {
    open.push_back(new decoder(i % 2 ? 24000 : 48000, 1 + i % 2));
    EXPECT_EQ(open.back()->opened.result, 0u);
    EXPECT_NE(open.back()->handle, 0u);
  }
  for (decoder *d : open) delete d;
  const std::string log = cap.stop();
  EXPECT_EQ(count_of(log, "[hwopus] cannot open a decoder for 48000 Hz, 0 ch\n"), 1) << log;
  EXPECT_EQ(count_of(log, "[hwopus] cannot open a decoder for 48000 Hz, 3 ch\n"), 1) << log;
  // Ten opens succeed but only eight are logged, and the two refusals before them do not use up
  // any of the eight. Half of the logged ones are odd turns, hence the 4 below.
  EXPECT_EQ(count_of(log, "[hwopus] decoder opened: "), 8) << "the first eight of the process";
  EXPECT_EQ(count_of(log, "[hwopus] decoder opened: 24000 Hz, 2 ch\n"), 4) << log;
}

// The opening lines are the first eight of the process, whatever other
// cases opened: the case runs in a process of its own.
TEST(OpusService, DecodersOpenForOneOrTwoChannels) {
  testsupport::in_own_process(decoders_open_for_one_or_two_channels);
}

TEST(OpusService, ManagerCommands) {
  client c;
  const uint32_t svc = c.open("hwopus");
  ASSERT_NE(svc, 0u);
  EXPECT_EQ(c.call(svc, 1, request().u32(48000).u32(1)).u32(0), 49152u);
  EXPECT_EQ(c.call(svc, 1, request().u32(48000).u32(2)).u32(0), 81920u);
  stderr_capture cap;
  const reply r = c.call(svc, 7);
  // An unknown command still succeeds, with 16 zero bytes as its answer; only the log tells it
  // apart. The session's command 9 below is answered the same way.
  EXPECT_EQ(r.result, 0u);
  EXPECT_EQ(r.raw, std::vector<uint8_t>(16, 0));
  decoder d(48000, 2);
  const reply o = d.c.call(d.handle, 9);
  EXPECT_EQ(o.raw, std::vector<uint8_t>(16, 0));
  EXPECT_TRUE(d.c.call(d.handle, 1).raw.empty());
  const std::string log = cap.stop();
  EXPECT_EQ(count_of(log, "[hwopus] IHardwareOpusDecoderManager cmd 7 (not implemented)\n"), 1) << log;
  EXPECT_EQ(count_of(log, "[hwopus] IHardwareOpusDecoder cmd 9 (ok)\n"), 1) << log;
}

TEST(OpusService, DecodedSamplesAreLibopusOutputAtTheGamesRate) {
  for (uint32_t cmd : {0u, 4u}) {
    SCOPED_TRACE(cmd);
    const auto packets = opust::encode(2, 10);
    int err = 0;
    OpusDecoder *ref = opus_decoder_create(48000, 2, &err);
    decoder d(24000, 2);
    int worst = 0;
    for (const auto &p : packets) {
      std::vector<int16_t> got;
      const reply r = d.decode(cmd, opust::framed(p), 4096, &got);
      ASSERT_EQ(r.result, 0u);
      // Both commands answer with bytes consumed and samples per channel; command 4 adds a 64-bit
      // time at offset 8.
      ASSERT_EQ(r.raw.size(), cmd ? 16u : 8u);
      EXPECT_EQ(r.u32(0), p.size() + 8) << "bytes consumed";
      ASSERT_EQ(r.u32(4), 480u) << "samples per channel";
      if (cmd) EXPECT_LT(r.u64(8), 10000000u) << "microseconds spent";
      std::vector<float> pcm(5760 * 2);
      ASSERT_EQ(opus_decode_float(ref, p.data(), int(p.size()), pcm.data(), 5760, 0), 960);
      for (int i = 0; i < 480 * 2; i++) {
        const int c = i % 2, s = i / 2;
        // Each 24 kHz frame is the mean of two 48 kHz stereo frames. For i = 7, c is 1 and s is 3,
        // so entries 13 and 15 are averaged: the right channel of frames 6 and 7.
        const float mean = (pcm[size_t(4 * s + c)] + pcm[size_t(4 * s + 2 + c)]) / 2;
        worst = std::max(worst, std::abs(got[size_t(i)] - pcm_float_to_s16(mean)));
      }
    }
    EXPECT_LE(worst, 2);
    opus_decoder_destroy(ref);
  }
}

TEST(OpusService, ResettingCommandsResetOnlyWhenAskedTo) {
  const auto packets = opust::encode(1, 6);
  for (uint32_t cmd : {6u, 8u}) {
    // The first argument byte decides: 1 must give the output of a new decoder, 0 that of one
    // which kept its history.
    for (uint8_t first : {uint8_t{0}, uint8_t{1}}) {
      SCOPED_TRACE(testing::Message() << "cmd " << cmd << " first byte " << int(first));
      decoder fresh(48000, 1), played(48000, 1);
      // 1920 bytes hold exactly one packet's 960 mono samples.
      for (int i = 0; i < 5; i++) played.decode(0, opust::framed(packets[size_t(i)]), 1920, nullptr);
      std::vector<int16_t> want_reset, want_kept, got;
      fresh.decode(0, opust::framed(packets[5]), 1920, &want_reset);
      {
        decoder kept(48000, 1);
        for (int i = 0; i < 5; i++) kept.decode(0, opust::framed(packets[size_t(i)]), 1920, nullptr);
        kept.decode(0, opust::framed(packets[5]), 1920, &want_kept);
      }
      // If the two expected outputs were equal, the final comparison would pass whether or not a
      // reset took place.
      ASSERT_NE(want_reset, want_kept);
      const reply r = played.decode(cmd, opust::framed(packets[5]), 1920, &got, {first, 0, 0, 0});
      ASSERT_EQ(r.result, 0u);
      EXPECT_EQ(r.raw.size(), 16u);
      EXPECT_EQ(got, first ? want_reset : want_kept);
    }
  }
}

TEST(OpusService, BadFramingAndBuffersAreRefused) {
  decoder d(48000, 2);
  const std::vector<uint8_t> good = opust::framed(opust::encode(2, 1)[0]);
  // The header still announces the full payload, which now ends one byte past the input.
  std::vector<uint8_t> cut(good.begin(), good.end() - 1);
  struct row {
    const char *what;
    std::vector<uint8_t> in;
  } rows[] = {
      {"empty input", {}},
      {"shorter than the header", {0, 0, 0, 1, 0, 0, 0}},
      {"payload past the input", cut},
      {"payload size that wraps in 32 bits", {0xFF, 0xFF, 0xFF, 0xF8, 0, 0, 0, 0}},
  };
  for (const row &t : rows) EXPECT_EQ(d.decode(4, t.in, 4096, nullptr).result, OPUS_RESULT_BAD_INPUT) << t.what;
  // No receive buffer, or buffers outside guest memory.
  request q;
  uint8_t *src = ipct::scratch(good.size());
  memcpy(src, good.data(), good.size());
  q.a = {{reinterpret_cast<uint64_t>(src), good.size()}};
  // q carries only the send buffer at this point; the later calls reuse it and change just the
  // receive buffer.
  EXPECT_EQ(d.c.call(d.handle, 0, q).result, OPUS_RESULT_BAD_INPUT);
  // Memory this process can write, yet outside the guest's range, so the refusal has to come from
  // a range check and not from a fault.
  uint8_t host[4096];
  q.b = {{reinterpret_cast<uint64_t>(host), sizeof host}};
  EXPECT_EQ(d.c.call(d.handle, 0, q).result, OPUS_RESULT_BAD_INPUT);
  q.b = {{0x731FFFF000ull, 0x2000}};  // runs past the end of the guest range
  EXPECT_EQ(d.c.call(d.handle, 0, q).result, OPUS_RESULT_BAD_INPUT);
  // And the decoder goes on afterwards.
  EXPECT_EQ(d.decode(0, good, 4096, nullptr).u32(4), 960u);
}

}  // namespace
