// "audren:u" and "audout:u" through real sessions, without a host audio
// device (CORVHOST_NO_AUDIO): the threads then pace themselves by a clock
// that these tests move by hand, so rates are judged exactly.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "hle/audio/hle_audio.h"
#include "hle/audio/hle_audio_reset.h"
#include "core/loader/hle_registry.h"
#include "runtime/hle/audio/audio_ipc.h"
#include "core/data/settings.h"
#include "support/child_run.h"

using audio_t::fake_clock;
using audio_t::renderer;
using ipct::client;
using ipct::reply;
using ipct::request;

namespace {

// The 32 kHz tests use 160 samples per frame, which lasts equally long: 160 / 32000 s = 5 ms.
const uint64_t kFrameNs = 5000000;  // 240 samples at 48 kHz

// Every test ends with the reboot's reset hook, so no audio thread outlives it.
struct AudioService : testing::Test {
  // The order matters. Releasing the clock first wakes threads that sleep towards a deadline no
  // test will reach any more, the reset then ends them, and only after that is the fake clock
  // taken away. The released state is static and lasts until the next install(), so a test that
  // wants to control time has to call install() itself.
  void TearDown() override {
    fake_clock::release();
    audio_reset();
    audio_set_clock(nullptr);
  }
};

// A looping PCM voice on the final mix, heard on both outputs.
audt::update looping_voice(uint64_t addr, uint32_t samples, bool is_new) {
  audt::update u;
  audt::voice v;
  v.is_new = is_new;
  v.wb[0].addr = addr;
  // The size is in bytes and the end in 16-bit samples: 2048 samples give size 4096 and end 2048.
  v.wb[0].size = samples * 2;
  v.wb[0].end = int32_t(samples);
  v.wb[0].loop = 1;
  v.wb[0].loop_count = -1;
  v.wb[0].sent = is_new ? 0 : 1;
  u.voices = {v};
  u.res = {audt::route(0, 0)};
  audt::final_mix(u);
  return u;
}

}  // namespace

TEST_F(AudioService, OpenRefusesWhatCannotBeRendered) {
  client c;
  struct tc {
    const char *name;
    std::vector<uint8_t> args;
    uint32_t result;
  } cases[] = {
      {"sample rate 0", audio_t::renderer_args(0, 240), AUDIO_RESULT_INVALID_PARAMETER},
      {"0 samples per frame", audio_t::renderer_args(48000, 0), AUDIO_RESULT_INVALID_PARAMETER},
      {"more samples per frame than the mixer holds", audio_t::renderer_args(48000, 4097),
       AUDIO_RESULT_INVALID_PARAMETER},
      {"voice capacity 0", audio_t::renderer_args(48000, 240, 1, 0), AUDIO_RESULT_INVALID_PARAMETER},
      {"sub-mix count that wraps", audio_t::renderer_args(48000, 240, 0xFFFFFFFF), AUDIO_RESULT_INVALID_PARAMETER},
      {"effects beyond memory", audio_t::renderer_args(48000, 240, 1, 8, 0xFFFFFFFF), AUDIO_RESULT_OUT_OF_RESOURCES},
      {"a million sub-mixes", audio_t::renderer_args(48000, 240, 1000000), AUDIO_RESULT_OUT_OF_RESOURCES},
      {"256 sub-mixes and 256 effects", audio_t::renderer_args(48000, 240, 256, 8, 256), 0},
      {"4096 samples per frame", audio_t::renderer_args(48000, 4096), 0},
      {"voices above 1024 are capped", audio_t::renderer_args(48000, 240, 1, 5000), 0},
  };
  for (const tc &t : cases) {
    SCOPED_TRACE(t.name);
    renderer r(c, t.args);
    EXPECT_EQ(r.result, t.result);
    // A handle must come back exactly when the open succeeds, so a refused request may not leave a
    // half-made object behind.
    EXPECT_EQ(r.handle != 0, t.result == 0);
    // The renderer struct has no destructor that closes its session, so each one that opened is
    // closed here before the next case asks for resources.
    if (r.handle) r.close();
  }
}

TEST_F(AudioService, EightRenderersAtMostAndClosingFreesTheirSlots) {
  client c;
  std::vector<renderer *> open;
  for (int i = 0; i < 8; i++) {
    open.push_back(new renderer(c, audio_t::renderer_args(48000, 240)));
    ASSERT_NE(open.back()->handle, 0u) << "renderer " << i;
  }
  renderer ninth(c, audio_t::renderer_args(48000, 240));
  // The refusal must be the resource error and not a parameter error, since the arguments are the
  // same ones that worked eight times before.
  EXPECT_EQ(ninth.result, AUDIO_RESULT_OUT_OF_RESOURCES);
  EXPECT_EQ(ninth.handle, 0u);
  // Each close stops and frees its renderer, so slots never run out.
  for (int round = 0; round < 20; round++) {
    // Closing has to come before the delete, which frees only the test's own struct. With 20
    // rounds over 8 slots every slot is reused at least twice, so a slot that is not given back
    // makes a later open fail.
    open[round % 8]->close();
    delete open[round % 8];
    open[round % 8] = new renderer(c, audio_t::renderer_args(48000, 240));
    ASSERT_NE(open[round % 8]->handle, 0u) << "round " << round;
  }
  for (renderer *r : open) delete r;
}

TEST_F(AudioService, EventFiresOncePerFrameOfTheClock) {
  // The clock is installed before the renderer opens, so its thread paces itself by the fake time
  // from its first frame. Because that time stands still, t0 is also the moment the first frame is
  // due.
  fake_clock::install();
  const uint64_t t0 = fake_clock::now();
  client c;
  renderer r(c, audio_t::renderer_args(48000, 240));
  ASSERT_NE(r.handle, 0u);
  // The first frame is due at once; then the thread waits for the next.
  ASSERT_TRUE(fake_clock::sleeping_until(t0 + kFrameNs));
  EXPECT_TRUE(audio_t::signalled(r.event));
  // Clearing the event by hand means that a later signal can only come from a later frame.
  audio_t::clear(r.event);
  // One nanosecond short of the deadline, the thread must still be asleep and the event still
  // clear.
  fake_clock::advance_to(t0 + kFrameNs - 1);
  ASSERT_TRUE(fake_clock::settled());
  EXPECT_FALSE(audio_t::signalled(r.event)) << "signalled before the frame was due";
  fake_clock::advance_to(t0 + kFrameNs);
  // Waiting for the thread to sleep towards the following deadline proves that the frame due now
  // is finished, so the event can be checked without a race.
  ASSERT_TRUE(fake_clock::sleeping_until(t0 + 2 * kFrameNs));
  EXPECT_TRUE(audio_t::signalled(r.event));
  // Stopped, it still answers and signals, but renders nothing.
  EXPECT_EQ(r.word(3), 1u);
  EXPECT_EQ(r.frames_rendered(), 0u);

  // Command 5 starts rendering and command 6 stops it; command 3 answers 0 while started and 1
  // while stopped.
  c.call(r.handle, 5);
  EXPECT_EQ(r.word(3), 0u);
  // The jump of 1 s is 200 frames, from frame time 2 to frame time 202. The thread has to work
  // through all of them, not skip to the present, before it sleeps towards 203.
  fake_clock::advance_to(t0 + 2 * kFrameNs + 1000000000);
  ASSERT_TRUE(fake_clock::sleeping_until(t0 + 203 * kFrameNs));
  // The frames at times 0 and 1 passed while stopped. Those at times 2 to 202 were rendered, which
  // makes 201.
  EXPECT_EQ(r.frames_rendered(), 201u) << "one frame per 5 ms of the clock, from the start";
  c.call(r.handle, 6);
  // The frames at times 203 to 250 pass while stopped: the thread keeps its pace, but the count
  // must stay at 201.
  fake_clock::advance_to(t0 + 250 * kFrameNs);
  ASSERT_TRUE(fake_clock::sleeping_until(t0 + 251 * kFrameNs));
  EXPECT_EQ(r.frames_rendered(), 201u);
}

TEST_F(AudioService, RendererAndDeviceCommands) {
  client c;
  const uint32_t svc = c.open("audren:u");
  EXPECT_EQ(c.call(svc, 1).u64(0), 0x1000000u);
  EXPECT_EQ(c.call(svc, 3).result, 0u);
  // The device first, while no render thread reads the settings.
  for (uint32_t cmd : {2u, 4u}) {
    const uint32_t dev = c.sub(svc, cmd);
    ASSERT_NE(dev, 0u);
    uint8_t *big = audio_t::gmem(256), *small = audio_t::gmem(255), *name = audio_t::gmem(20);
    // The fill pattern makes writes visible, since gmem hands out zeroed memory in which a written
    // zero would go unnoticed.
    memset(small, 0x55, 255);
    memset(name, 0x55, 20);
    request q;
    q.b = {{audio_t::gaddr(big), 256}};
    EXPECT_EQ(c.call(dev, 0, q).u32(0), 1u);
    EXPECT_STREQ(reinterpret_cast<char *>(big), "AudioTvOutput");
    q.b = {{audio_t::gaddr(small), 255}};
    // The count is still 1 although the buffer is too small for an entry, so the count alone does
    // not tell whether a name was written.
    EXPECT_EQ(c.call(dev, 6, q).u32(0), 1u);
    EXPECT_EQ(small[0], 0x55) << "a list buffer under 256 bytes stays as it was";
    q.b = {{audio_t::gaddr(name), 20}};
    c.call(dev, 3, q);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(name)), "AudioTvOutput");
    // The name takes 13 bytes and its terminator the 14th, so bytes 14 to 19 must have been zeroed
    // over the 0x55 pattern.
    for (int i = 14; i < 20; i++) EXPECT_EQ(name[i], 0) << "padding " << i;
    // With room for only 4 bytes the name is cut without a terminator, and the byte behind the
    // buffer must keep its pattern.
    q.b = {{audio_t::gaddr(name), 4}};
    memset(name, 0x55, 20);
    c.call(dev, 10, q);
    EXPECT_EQ(memcmp(name, "Audi", 4), 0);
    EXPECT_EQ(name[4], 0x55);
    EXPECT_EQ(c.call(dev, 4).copies.size(), 1u);
    // Command 5 follows the setting at the time of the call: 6 channels for value 1, 2 for value
    // 0. The setting is global, so the loop ends with it at 0 for whatever runs next.
    g_settings.audio_output = 1;
    EXPECT_EQ(c.call(dev, 5).u32(0), 6u);
    g_settings.audio_output = 0;
    EXPECT_EQ(c.call(dev, 5).u32(0), 2u);
    float vol = 0;
    const reply v = c.call(dev, 8);
    memcpy(&vol, v.raw.data(), 4);
    EXPECT_EQ(vol, 1.0f);
  }

  renderer r(c, audio_t::renderer_args(32000, 160, 1, 8, 2));
  ASSERT_NE(r.handle, 0u);
  EXPECT_EQ(r.word(0), 32000u);
  EXPECT_EQ(r.word(1), 160u);
  EXPECT_EQ(r.word(2), 24u);
  EXPECT_EQ(r.word(9), 100u);
  EXPECT_EQ(c.call(r.handle, 8).result, 0u);
  EXPECT_EQ(c.call(r.handle, 42).result, 0u);
  // An update without both buffers changes nothing and still succeeds.
  request only_in;
  // Only the input buffer is given; the handler has to notice the missing output before it uses
  // either.
  only_in.a = {{audio_t::gaddr(audio_t::gmem(64)), 64}};
  EXPECT_EQ(c.call(r.handle, 4, only_in).result, 0u);
  // Buffers outside guest memory are not touched.
  request outside;
  outside.a = {{0x1000, 0x400}};
  outside.b = {{0x2000, 0x400}};
  EXPECT_EQ(c.call(r.handle, 10, outside).result, 0u);
}

TEST_F(AudioService, ResetStopsEveryThreadBeforeGuestMemoryGoes) {
  fake_clock::install();
  client c;
  // A voice looping over one page, in two renderers and an output.
  uint8_t *page = audio_t::gmem(8192);
  // mprotect needs a page-aligned address. Rounding up inside 8192 bytes always leaves one whole
  // page, and the 2048 samples of 2 bytes fill exactly that page.
  page = reinterpret_cast<uint8_t *>((audio_t::gaddr(page) + 4095) & ~uint64_t{4095});
  for (int i = 0; i < 2048; i++) reinterpret_cast<int16_t *>(page)[i] = int16_t(i * 7);
  std::vector<renderer *> rs;
  for (int i = 0; i < 2; i++) {
    rs.push_back(new renderer(c, audio_t::renderer_args(48000, 240)));
    // The voice is set up before the renderer starts, so its frames read the page from the start
    // on.
    rs.back()->update(looping_voice(audio_t::gaddr(page), 2048, true).bytes());
    c.call(rs.back()->handle, 5);
  }
  const uint32_t out = c.sub(c.open("audout:u"), 1, request().u32(48000).u32(2));
  ASSERT_NE(out, 0u);
  // Three sleepers are expected: the two render threads and the output's thread. Waiting for fewer
  // could let the test go on while one is still busy.
  ASSERT_TRUE(fake_clock::settled(3));
  fake_clock::advance_to(fake_clock::now() + 20 * kFrameNs);
  ASSERT_TRUE(fake_clock::settled(3));
  // This shows that the voices were really being rendered, without which the check after the reset
  // would prove nothing.
  EXPECT_GT(rs[0]->frames_rendered(), 10u);

  // Sleepers must be let go before the hooks run, since the fake time no longer moves and would
  // never bring them to their deadlines.
  fake_clock::release();
  EXPECT_EQ(reset_hooks_run() > 0, true);
  // A render thread still running would now fault on its next frame.
  ASSERT_EQ(mprotect(page, 4096, PROT_NONE), 0);
  // This is real time, not fake time. With the clock released sleep_until returns at once, so a
  // surviving thread would run on and touch the page well within it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(mprotect(page, 4096, PROT_READ | PROT_WRITE), 0);
  // What the game still holds answers nothing; new objects find free slots.
  EXPECT_EQ(rs[0]->word(0), 0u);
  for (renderer *r : rs) delete r;
  std::vector<renderer *> again;
  // The old sessions were never closed by the test. All eight opens can succeed only if the reset
  // itself freed the slots they held.
  for (int i = 0; i < 8; i++) {
    again.push_back(new renderer(c, audio_t::renderer_args(48000, 240)));
    EXPECT_NE(again.back()->handle, 0u);
  }
  for (renderer *r : again) delete r;
}

TEST_F(AudioService, WavCopyCarriesTheRenderersRate) {
  audt::scratch_dir scratch;
  ASSERT_FALSE(scratch.path.empty());
  const std::string &dir = scratch.path;
  const std::string path = dir + "/out.wav";
  // The variable is set only around the open, so just this renderer gets a copy, and later tests
  // do not inherit it.
  setenv("CORVHOST_AUDIO_WAV", path.c_str(), 1);
  fake_clock::install();
  const uint64_t t0 = fake_clock::now();
  client c;
  renderer r(c, audio_t::renderer_args(32000, 160));
  unsetenv("CORVHOST_AUDIO_WAV");
  ASSERT_NE(r.handle, 0u);
  // The frame at t0 is over before the voice is added and the renderer started, so the rendered
  // frames are those from time 1 on.
  ASSERT_TRUE(fake_clock::sleeping_until(t0 + kFrameNs));
  std::vector<int16_t> dc(4096, 3000);
  r.update(looping_voice(audio_t::gplace(dc), 4096, true).bytes());
  c.call(r.handle, 5);
  // Frame times 1 to 299 are rendered, 299 frames in all, which is enough to pass the rewrite of
  // the head at 256.
  fake_clock::advance_to(t0 + 299 * kFrameNs);
  ASSERT_TRUE(fake_clock::sleeping_until(t0 + 300 * kFrameNs));
  c.call(r.handle, 6);  // stopped frames are not copied
  const uint64_t frames = r.frames_rendered();
  ASSERT_GT(frames, 256u);  // the head is rewritten every 256 frames, and at the end
  // The renderer has to be shut down before the file is read, because the head gets its final
  // length only at the end.
  fake_clock::release();
  audio_reset();

  const testsupport::child_result probe =
      testsupport::run_child("/usr/bin/ffprobe",
                             {"-v", "error", "-show_entries", "stream=codec_name,sample_rate,channels,duration_ts",
                              "-of", "default=noprint_wrappers=1", path},
                             {}, dir, dir);
  ASSERT_EQ(probe.code, 0) << probe.err;
  EXPECT_NE(probe.out.find("codec_name=pcm_f32le"), std::string::npos) << probe.out;
  EXPECT_NE(probe.out.find("sample_rate=32000"), std::string::npos) << probe.out;
  EXPECT_NE(probe.out.find("channels=2"), std::string::npos) << probe.out;
  // The duration counts samples per channel: 299 frames of 160 give 47840.
  EXPECT_NE(probe.out.find("duration_ts=" + std::to_string(frames * 160)), std::string::npos) << probe.out;
  const std::string wav = testsupport::slurp(path);
  // The head takes 44 bytes and each sample pair 8, two channels of 4-byte floats: 44 + 299 * 160
  // * 8 = 382764.
  ASSERT_EQ(wav.size(), 44 + frames * 160 * 8);
  float last_left;  // the voice is heard on the left only
  // The last 8 bytes are the last pair, left before right. The float is scaled by 1 / 32768, so
  // the constant 3000 is stored as about 0.0916.
  memcpy(&last_left, wav.data() + wav.size() - 8, 4);
  EXPECT_NEAR(last_left * 32768, 3000, 1e-2);
}

// --- audout:u --------------------------------------------------------------

namespace {

struct output {
  client &c;
  uint32_t handle = 0, result = 0, event = 0;
  reply opened;
  // When the open is refused, handle and event stay 0 and no further call is made, so a test can
  // inspect the result of a failed open.
  output(client &cl, uint32_t rate, uint16_t channels) : c(cl) {
    opened = c.call(c.open("audout:u"), 1, request().u32(rate).u32(channels));
    result = opened.result;
    if (!opened.moves.empty()) handle = opened.moves[0];
    if (handle) event = c.call(handle, 4).copies.at(0);
  }
  // Appends a buffer whose descriptor lies in guest memory.
  void append(uint64_t tag, uint64_t data, uint64_t size, uint64_t offset = 0) {
    uint8_t *desc = audio_t::gmem(40);
    // The third word is made just large enough for the offset and the data together; the fourth is
    // the length to play and the fifth where it starts.
    const uint64_t words[5] = {0, data, size + offset, size, offset};
    memcpy(desc, words, 40);
    request q;
    q.a = {{audio_t::gaddr(desc), 40}};
    // The tag travels in the request itself, not in the descriptor, and comes back from take()
    // once the buffer is released.
    c.call(handle, 3, q.u64(tag));
  }
  // Returns the tags of released buffers, as many as fit at 8 bytes each; the reply gives the
  // count. Tags taken once are not returned again.
  std::vector<uint64_t> take(size_t out_bytes) {
    uint8_t *buf = audio_t::gmem(out_bytes);
    request q;
    q.b = {{audio_t::gaddr(buf), out_bytes}};
    const uint32_t n = c.call(handle, 5, q).u32(0);
    std::vector<uint64_t> tags(n);
    if (n) memcpy(tags.data(), buf, n * 8);
    return tags;
  }
  uint64_t played() { return c.call(handle, 10).u64(0); }
  void close() {
    request q;
    q.type = IPC_TYPE_CLOSE;
    c.send(handle, q);
    handle = 0;
  }
};

}  // namespace

TEST_F(AudioService, OutputOpenAnswers) {
  client c;
  struct tc {
    uint32_t rate;
    uint16_t channels;
    uint32_t rate_out, channels_out;
  } cases[] = {
      {0, 0, 48000, 2}, {32000, 4, 32000, 2}, {44100, 1, 44100, 1}, {48000, 6, 48000, 6}, {48000, 3, 48000, 2}};
  // Rate 0 selects 48000. Of the channel counts tried, 1, 2 and 6 would be natural layouts: 1 and
  // 6 are kept, while 0, 3 and 4 become 2.
  for (const tc &t : cases) {
    output o(c, t.rate, t.channels);
    ASSERT_NE(o.handle, 0u);
    EXPECT_EQ(o.opened.u32(0), t.rate_out);
    EXPECT_EQ(o.opened.u32(4), t.channels_out);
    EXPECT_EQ(o.opened.u32(8), 2u);
    EXPECT_EQ(o.opened.u32(12), 1u);
    o.close();
  }
  const uint32_t svc = c.open("audout:u");
  uint8_t *names = audio_t::gmem(256);
  request q;
  q.b = {{audio_t::gaddr(names), 256}};
  EXPECT_EQ(c.call(svc, 0, q).u32(0), 1u);
  EXPECT_STREQ(reinterpret_cast<char *>(names), "DeviceOut");
}

TEST_F(AudioService, OutputPlaysBuffersForTheirLength) {
  fake_clock::install();
  client c;
  output o(c, 48000, 2);
  ASSERT_NE(o.handle, 0u);
  std::vector<int16_t> pcm(9600, 100);  // 4800 frames: 100 ms
  const uint64_t data = audio_t::gplace(pcm);
  // The three buffers share the same samples and differ only in their tags, which is enough to
  // tell the order of their release.
  for (uint64_t tag = 1; tag <= 3; tag++) o.append(tag, data, pcm.size() * 2);
  EXPECT_EQ(c.call(o.handle, 9).u32(0), 3u);
  EXPECT_EQ(c.call(o.handle, 6).raw.at(0), 0);
  EXPECT_EQ(c.call(o.handle, 11).raw.at(0), 1);
  EXPECT_EQ(c.call(o.handle, 9).u32(0), 3u) << "6 and 11 leave the queue alone";
  // Stopped: nothing plays, however long it waits.
  fake_clock::advance_to(fake_clock::now() + 500000000);
  ASSERT_TRUE(fake_clock::settled());
  EXPECT_EQ(o.played(), 0u);

  c.call(o.handle, 1);
  // After this step the first buffer has begun to play, at this very time t, so its end is due at
  // t + 100 ms.
  uint64_t t = fake_clock::now() + 1000000;  // the idle thread looks again within 1 ms
  fake_clock::advance_to(t);
  ASSERT_TRUE(fake_clock::settled());
  // This stops one nanosecond before the first buffer's end.
  t += 100000000 - 1;
  fake_clock::advance_to(t);
  ASSERT_TRUE(fake_clock::settled());
  EXPECT_EQ(o.played(), 0u) << "released before its 100 ms were over";
  // The event is cleared just before the last nanosecond, so the signal waited for next belongs to
  // the first buffer's release.
  audio_t::clear(o.event);
  fake_clock::advance_to(t + 1);
  ASSERT_TRUE(audio_t::eventually([&] { return audio_t::signalled(o.event); }));
  EXPECT_EQ(o.played(), 4800u) << "only released buffers count";
  // The two remaining buffers need 200 ms more, so about 20 steps of 10 ms bring the total to
  // 14400 frames.
  ASSERT_TRUE(fake_clock::run_until([&] { return o.played() == 3 * 4800u; }, 10000000));
  // An 8-byte buffer takes one tag at a time; the rest wait their turn.
  EXPECT_EQ(o.take(8), std::vector<uint64_t>{1});
  EXPECT_EQ(o.take(8), std::vector<uint64_t>{2});
  EXPECT_EQ(o.take(64), std::vector<uint64_t>{3});
  EXPECT_EQ(o.take(64), std::vector<uint64_t>{});
}

TEST_F(AudioService, OutputDataOutsideGuestMemoryIsSilence) {
  fake_clock::install();
  client c;
  output o(c, 48000, 2);
  c.call(o.handle, 1);
  std::vector<int16_t> pcm(400, 100);
  const uint64_t data = audio_t::gplace(pcm);
  // The offset is 2^64 - data, so data + offset comes out as exactly 0, an address that a check
  // made without regard to wrapping could miss.
  o.append(7, data, 800, UINT64_MAX - data + 1);  // the offset wraps the address round
  o.append(8, GUEST_HI - 100, 800);               // runs past the guest range
  o.append(9, data, 0);                           // empty
  // Each became 4096 bytes of silence: 1024 frames, still released.
  ASSERT_TRUE(fake_clock::run_until([&] { return o.played() == 3 * 1024u; }, 5000000));
  // Bad buffers must still be released in the order they were appended, or a game waiting for its
  // tags would hang.
  EXPECT_EQ(o.take(64), (std::vector<uint64_t>{7, 8, 9}));
}

TEST_F(AudioService, EightOutputsAtMostAndClosingFreesThem) {
  client c;
  std::vector<output *> open;
  for (int i = 0; i < 8; i++) {
    open.push_back(new output(c, 48000, 2));
    ASSERT_NE(open.back()->handle, 0u);
  }
  // The constructor skips the event call for a refused open, so this is a plain check of result
  // and handle.
  output ninth(c, 48000, 2);
  EXPECT_EQ(ninth.result, AUDIO_RESULT_OUT_OF_RESOURCES);
  EXPECT_EQ(ninth.handle, 0u);
  for (int round = 0; round < 20; round++) {
    // As with renderers, close() has to come before the delete, which would otherwise drop the
    // handle and leave the slot taken.
    open[round % 8]->close();
    delete open[round % 8];
    open[round % 8] = new output(c, 48000, 2);
    ASSERT_NE(open[round % 8]->handle, 0u) << "round " << round;
  }
  for (output *o : open) delete o;
}
