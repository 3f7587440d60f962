// The controller and settings services through real sessions, and the
// vibration-device calls of the game's SDK, as the game reaches them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cpu.h"
#include "hle/input/hle_hid.h"
#include "hle/input/hle_hid_npad.h"
#include "hle/input/hle_set.h"
#include "hle/input/input_rumble.h"
#include "core/ipc/ipc.h"
#include "core/kernel/kernel_objects.h"
#include "runtime/hle/input/input_test_stubs.h"
#include "runtime/core/ipc/ipc_test_util.h"
#include "core/data/settings.h"

using ipct::client;
using ipct::reply;
using ipct::request;

namespace {

// Lays the words out as they stand in memory, which on a little-endian host is the byte order of
// the replies.
std::vector<uint8_t> le32(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> out;
  for (uint32_t w : words) out.insert(out.end(), reinterpret_cast<uint8_t *>(&w), reinterpret_cast<uint8_t *>(&w) + 4);
  return out;
}
// A language code fills eight bytes, padded with zeros: "pt-BR" is five letters and three zeros.
// The text must not be longer than eight characters, since the copy isn't bounded.
std::vector<uint8_t> code(const char *text) {
  std::vector<uint8_t> out(8, 0);
  memcpy(out.data(), text, strlen(text));
  return out;
}
std::vector<uint8_t> zeros(size_t n) { return std::vector<uint8_t>(n, 0); }
// The services get plain host addresses as guest addresses, so the memory behind p must stay valid
// until the call returns.
ipc_buffer buf(void *p, uint64_t n) { return {reinterpret_cast<uint64_t>(p), n}; }

// Compares values by their 16 raw bytes, the form in which they travel in a reply.
std::vector<uint8_t> value_bytes(const vibration_value &v) {
  const uint8_t *p = reinterpret_cast<const uint8_t *>(&v);
  return {p, p + sizeof v};
}

// Rumble and controller state is global and outlives a test, so it is reset before each one. The
// client is a member and therefore new for each test.
class InputServices : public ::testing::Test {
 protected:
  void SetUp() override {
    input_rumble_reset();
    hid_reset();
  }
  client c;
};

// Sends one request per row over a newly opened session and compares the full reply. The rows
// share the global state set up by the fixture, so a row that changes it would affect those below.
TEST_F(InputServices, ReplyTable) {
  struct tc {
    const char *service;
    uint32_t cmd;
    std::vector<uint8_t> in;
    std::vector<uint8_t> raw;
    uint32_t result;
    int copies;
  };
  vibration_value neutral = k_vibration_neutral;
  // A known vibration handle that was never set reads as all zeros, while an invalid one reads as
  // the neutral value. Requests with too few argument bytes give HID_RESULT_BAD_INPUT: command 201
  // gets 16 here, too few for a handle and a 16-byte value. Command 211 instead takes missing
  // arguments as a plain 0 answer. For "set" command 2 the last index is 17, so 18 gives an empty
  // code, and command 999 shows that an unknown number still succeeds.
  const tc cases[] = {
      {"hid", 101, {}, le32({31}), 0, 0},
      {"hid", 121, {}, zeros(8), 0, 0},
      {"hid", 129, {}, zeros(8), 0, 0},
      {"hid", 200, {}, le32({1, 0, 0, 0}), 0, 0},
      {"hid", 40, {}, {}, 0, 1},
      {"hid", 106, {}, {}, 0, 1},
      {"hid", 205, {}, le32({1}), 0, 0},
      {"hid", 202, le32({3, 0, 0, 0}), value_bytes({0, 0, 0, 0}), 0, 0},
      {"hid", 202, le32({2, 0, 0, 0}), value_bytes(neutral), 0, 0},  // invalid handle
      {"hid", 202, le32({3}), {}, HID_RESULT_BAD_INPUT, 0},
      {"hid", 201, le32({3, 0, 0, 0}), {}, HID_RESULT_BAD_INPUT, 0},
      {"hid", 204, {}, {}, HID_RESULT_BAD_INPUT, 0},
      {"hid", 211, le32({0x10004}), le32({1}), 0, 0},
      {"hid", 211, le32({0x10104}), le32({0}), 0, 0},
      {"hid", 211, {}, le32({0}), 0, 0},
      {"hid", 999, {}, {}, 0, 0},
      {"hid:sys", 7, {}, zeros(16), 0, 0},
      {"set", 0, {}, code(settings_language()), 0, 0},
      {"set", 2, le32({0}), code("ja"), 0, 0},
      {"set", 2, le32({17}), code("pt-BR"), 0, 0},
      {"set", 2, le32({18}), zeros(8), 0, 0},
      {"set", 3, {}, le32({15}), 0, 0},
      {"set", 4, {}, le32({1}), 0, 0},
      {"set", 6, {}, le32({18}), 0, 0},
      {"set", 8, {}, le32({0}), 0, 0},
      {"set", 7, {}, zeros(16), 0, 0},
      {"set", 1, {}, le32({0}), 0, 0},  // no buffer: nothing written
      {"set:sys", 23, {}, le32({1}), 0, 0},
      {"set:sys", 99, {}, zeros(16), 0, 0},
  };
  for (const tc &t : cases) {
    const std::string what = std::string(t.service) + " cmd " + std::to_string(t.cmd);
    const uint32_t h = c.open(t.service);
    ASSERT_NE(h, 0u) << what;
    request r;
    r.args = t.in;
    const reply out = c.call(h, t.cmd, r);
    // Two separate results: whether the call got through at all, and what the service answered.
    EXPECT_EQ(out.kernel_result, 0u) << what;
    EXPECT_EQ(out.result, t.result) << what;
    EXPECT_EQ(out.raw, t.raw) << what;
    EXPECT_EQ(int(out.copies.size()), t.copies) << what;
  }
}

TEST_F(InputServices, VibrationValuesStoredReadAndForbidden) {
  const uint32_t hid = c.open("hid");
  const vibration_value v = {0.5f, 150.0f, 0.25f, 300.0f};
  request send;
  // The arguments are the handle, the four floats and three more words, 32 bytes in all.
  send.u32(0x10003).bytes(&v, sizeof v).u32(0).u32(0).u32(0);
  EXPECT_EQ(c.call(hid, 201, send).result, 0u);
  EXPECT_EQ(c.call(hid, 202, request().u32(0x10003).u32(0).u32(0).u32(0)).raw, value_bytes(v));
  // The other handle still reads zeros, so values are kept per handle.
  EXPECT_EQ(c.call(hid, 202, request().u32(0x3).u32(0).u32(0).u32(0)).raw, value_bytes({0, 0, 0, 0}));

  // Command 204 turns vibration off or on and 205 reads that switch. While it is off, 202 answers
  // with the neutral value whatever was stored before.
  EXPECT_EQ(c.call(hid, 204, request().u32(0)).result, 0u);
  EXPECT_EQ(c.call(hid, 205).raw, le32({0}));
  EXPECT_EQ(c.call(hid, 202, request().u32(0x10003).u32(0).u32(0).u32(0)).raw, value_bytes(k_vibration_neutral));
  EXPECT_EQ(c.call(hid, 201, send).result, 0u);  // dropped while forbidden
  EXPECT_EQ(c.call(hid, 204, request().u32(1)).result, 0u);
  // Zeros rather than v: turning vibration back on restores neither the value stored before nor
  // the one sent while it was off.
  EXPECT_EQ(c.call(hid, 202, request().u32(0x10003).u32(0).u32(0).u32(0)).raw, value_bytes({0, 0, 0, 0}));

  // Batches: handles from a send buffer, values from the second.
  uint8_t *handles = ipct::scratch(8);
  uint8_t *values = ipct::scratch(32);
  const uint32_t hs[2] = {0x3, 0x10003};
  const vibration_value vs[2] = {{0.1f, 160, 0, 320}, {0.2f, 160, 0, 320}};
  memcpy(handles, hs, 8);
  memcpy(values, vs, 32);
  struct batch {
    std::vector<ipc_buffer> a, x;
    uint32_t result;
  };
  // Handles take 4 bytes and values 16, and both lists must be whole and equally long. So 6 bytes
  // of handles fail, 16 bytes of values are one value for two handles, and 24 are one and a half.
  // In the last row the send buffers are empty and the data comes through the pointer buffers,
  // which must be used instead.
  const batch batches[] = {
      {{buf(handles, 8)}, {}, HID_RESULT_BAD_INPUT},                     // no values list
      {{buf(handles, 6), buf(values, 32)}, {}, HID_RESULT_BAD_INPUT},    // handles not whole
      {{buf(handles, 8), buf(values, 16)}, {}, HID_RESULT_BAD_INPUT},    // counts differ
      {{buf(handles, 8), buf(values, 24)}, {}, HID_RESULT_BAD_INPUT},    // values not whole
      {{buf(handles, 0), buf(values, 0)}, {buf(handles, 8), buf(values, 32)}, 0},  // pointer buffers
  };
  for (const batch &b : batches) {
    request r;
    r.a = b.a;
    r.x = b.x;
    EXPECT_EQ(c.call(hid, 206, r).result, b.result);
  }
  // Read directly from the rumble state to show that values are matched to handles by position.
  // Exact float comparison works because the bytes are only copied.
  EXPECT_EQ(input_rumble_get(0x3).low_amp, 0.1f);
  EXPECT_EQ(input_rumble_get(0x10003).low_amp, 0.2f);
}

// Command 0 of "hid" returns a new session as a moved handle, and command 0 on that session
// returns the shared memory as a copied one. Asking twice must give the same handle, or the game
// could end up reading memory that isn't the one being updated.
TEST_F(InputServices, AppletResourceHandsOutOneSharedMemoryUntilAReboot) {
  const uint32_t hid = c.open("hid");
  reply obj = c.call(hid, 0);
  ASSERT_EQ(obj.moves.size(), 1u);
  const uint32_t applet = obj.moves[0];
  const reply one = c.call(applet, 0), two = c.call(applet, 0);
  ASSERT_EQ(one.copies.size(), 1u);
  ASSERT_EQ(two.copies.size(), 1u);
  EXPECT_EQ(one.copies[0], two.copies[0]);
  kobject *o = handle_get(one.copies[0]);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->kind, KOBJ_SHARED_MEMORY);
  // A command other than 0 hands out no memory.
  EXPECT_EQ(c.call(applet, 5).copies.size(), 0u);
  // Plays the part of the reboot. The session itself stays usable, but its next request has to
  // bring a different shared memory handle.
  hid_reset();
  const reply after = c.call(applet, 0);
  ASSERT_EQ(after.copies.size(), 1u);
  EXPECT_NE(after.copies[0], one.copies[0]);
}

TEST_F(InputServices, LanguageListsFillAsMuchAsTheBufferHolds) {
  const uint32_t set = c.open("set");
  struct tc {
    uint32_t cmd;
    size_t size;
    uint32_t written;
    bool receive_list;
  };
  // The count written is the smaller of the list's length and the whole 8-byte codes that fit: 40
  // bytes hold 5, and 20 hold 2 with 4 bytes left over. 1024 bytes would hold 128, so there the
  // list ends first, at 15 for command 1 and 18 for command 5. The last row passes its buffer
  // through the receive list.
  for (tc t : {tc{1, 40, 5, false}, tc{1, 1024, 15, false}, tc{5, 1024, 18, false}, tc{5, 20, 2, true}}) {
    uint8_t *out = ipct::scratch(1024, 0xAB);
    request r;
    if (t.receive_list)
      r.c = {buf(out, t.size)};
    else
      r.b = {buf(out, t.size)};
    const reply rep = c.call(set, t.cmd, r);
    EXPECT_EQ(rep.raw, le32({t.written})) << t.cmd << " " << t.size;
    for (uint32_t i = 0; i < t.written; i++)
      EXPECT_EQ(memcmp(out + 8 * i, code(g_set_languages[i]).data(), 8), 0) << i;
    // With 20 bytes this looks at byte 16, which is still inside the buffer, so a code that
    // doesn't fit isn't written in part either.
    EXPECT_EQ(out[8 * t.written], 0xAB);  // nothing past the last code
  }
}

TEST_F(InputServices, FirmwareVersionNeverWritesPastTheGuestBuffer) {
  const uint32_t sys = c.open("set:sys");
  uint8_t want[SET_FIRMWARE_RECORD];
  set_firmware_record(want);
  EXPECT_EQ(want[0], 8);
  EXPECT_STREQ(reinterpret_cast<char *>(want + 0x68), "8.1.0");
  EXPECT_STREQ(reinterpret_cast<char *>(want + 0x80), "8.1.0-1.0");
  // 0x70 cuts the record between the two version strings and 1 keeps just its first byte. The
  // record must have at least 256 bytes, as the comparison below reads that many from it.
  for (size_t size : {size_t{256}, size_t{0x70}, size_t{1}}) {
    uint8_t *out = ipct::scratch(512, 0xAB);
    request r;
    r.b = {buf(out, size)};
    EXPECT_EQ(c.call(sys, 3, r).result, 0u);
    EXPECT_EQ(memcmp(out, want, size), 0) << size;
    // An ASSERT, so that an overrun reports its first stray byte and not hundreds of them.
    for (size_t i = size; i < 512; i++) ASSERT_EQ(out[i], 0xAB) << size << " byte " << i;
  }
}

// The SDK's vibration-device calls and style set, through their HLE entries.
TEST_F(InputServices, VibrationHandlesInfoAndStyleSet) {
  // One scratch block serves all three parts: results are written from byte 0, the pad number is
  // read from byte 32, and the handle or style id from byte 40.
  uint8_t *m = ipct::scratch(64);
  const uint32_t pad0 = 0;
  memcpy(m + 32, &pad0, 4);
  struct tc {
    int32_t count;
    uint64_t result;
    std::vector<uint32_t> handles;
  };
  // A pad has two handles, so asking for 5 returns 2. A count of 0 writes nothing, and a negative
  // count comes back unchanged, -3 as 0xFFFFFFFFFFFFFFFD, also without writing.
  for (const tc &t : {tc{1, 1, {0x3}}, tc{5, 2, {0x3, 0x10003}}, tc{0, 0, {}}, tc{-3, uint64_t(-3), {}}}) {
    memset(m, 0xEE, 16);
    guest_context ctx = {};
    ctx.x[0] = reinterpret_cast<uint64_t>(m);
    ctx.x[1] = uint64_t(int64_t(t.count));
    ctx.x[2] = reinterpret_cast<uint64_t>(m + 32);
    hid_vibration_handles(&ctx);
    EXPECT_EQ(ctx.x[0], t.result) << t.count;
    for (size_t i = 0; i < 4; i++) {
      uint32_t h;
      memcpy(&h, m + 4 * i, 4);
      // Entries past the returned count must keep the 0xEE fill.
      EXPECT_EQ(h, i < t.handles.size() ? t.handles[i] : 0xEEEEEEEEu) << t.count << " " << i;
    }
  }
  // The position depends on more than one part of the handle: 0x3 and 0x7 differ only in the low
  // byte, yet give 1 and 0. The first word of the answer is 1 for all four.
  for (auto [handle, position] : {std::pair<uint32_t, uint32_t>{0x3, 1}, {0x10005, 2}, {0x3000001, 2}, {0x7, 0}}) {
    memcpy(m + 40, &handle, 4);
    guest_context ctx = {};
    ctx.x[0] = reinterpret_cast<uint64_t>(m);
    ctx.x[1] = reinterpret_cast<uint64_t>(m + 40);
    hid_vibration_info(&ctx);
    uint32_t info[2];
    memcpy(info, m, 8);
    EXPECT_EQ(info[0], 1u);
    EXPECT_EQ(info[1], position) << std::hex << handle;
  }
  for (auto [id, style] : {std::pair<uint32_t, uint64_t>{0, 1}, {1, 0}, {0x20, 0}}) {
    memcpy(m + 40, &id, 4);
    guest_context ctx = {};
    ctx.x[0] = reinterpret_cast<uint64_t>(m + 40);
    hid_style_set(&ctx);
    // The result replaces the id's address in x0, the register that carries both the first
    // argument and the return value. Of the ids tried, only 0 has a style.
    EXPECT_EQ(ctx.x[0], style) << id;
  }
}

}  // namespace
