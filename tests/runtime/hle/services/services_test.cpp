// The applet, account, time and small services, reached through sessions
// the way the game reaches them.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "cpu.h"
#include "hle/services/hle_account.h"
#include "hle/services/hle_applet.h"
#include "hle/services/hle_lm.h"
#include "hle/services/hle_time.h"
#include "core/loader/hle_registry.h"
#include "core/ipc/ipc.h"
#include "core/kernel/kernel_objects.h"
#include "runtime/core/ipc/ipc_test_util.h"
#include "core/kernel/rt_time.h"
#include "core/data/settings.h"

using ipct::client;
using ipct::reply;
using ipct::request;

namespace {

std::vector<uint8_t> bytes(const void *p, size_t n) {
  const uint8_t *b = static_cast<const uint8_t *>(p);
  return {b, b + n};
}
// Copies the words as they lie in host memory, which gives little-endian bytes on a little-endian
// host.
std::vector<uint8_t> le32(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> out;
  for (uint32_t w : words) out.insert(out.end(), reinterpret_cast<uint8_t *>(&w), reinterpret_cast<uint8_t *>(&w) + 4);
  return out;
}
std::vector<uint8_t> le64(uint64_t v) { return bytes(&v, 8); }
std::vector<uint8_t> zeros(size_t n) { return std::vector<uint8_t>(n, 0); }

// Also false for a handle that does not resolve or is not an event, so the tests first assert how
// many handles came back before they expect an event to be unsignalled.
bool signalled(uint32_t handle) {
  kobject *o = handle_get(handle);
  return o && o->kind == KOBJ_EVENT && o->signalled;
}

ipc_buffer buf_of(void *p, uint64_t n) { return {reinterpret_cast<uint64_t>(p), n}; }

// Bytes in the guest-range scratch area, where buffer descriptors can reach.
struct gvec {
  // Points into the scratch area and is not released here; copying a gvec copies the pointer, so
  // both see the same bytes.
  uint8_t *p;
  size_t n;
  explicit gvec(size_t size, uint8_t fill = 0) : p(ipct::scratch(size, fill)), n(size) {}
  // Takes scratch space of the vector's size, then copies the contents in, so that a service can
  // read them through a buffer descriptor.
  explicit gvec(const std::vector<uint8_t> &v) : gvec(v.size()) { memcpy(p, v.data(), v.size()); }
  uint8_t *data() const { return p; }
  size_t size() const { return n; }
  uint8_t &operator[](size_t i) const { return p[i]; }
  std::vector<uint8_t> vec() const { return {p, p + n}; }
};

// Follows commands that return sub-interfaces from a named service.
uint32_t path(client &c, const char *service, std::initializer_list<uint32_t> cmds) {
  // The handle moves one level down per command: {5, 4} on nifm:u sends 5 to the service, then 4
  // to the interface which that returned. An empty list gives the service's own handle.
  uint32_t h = c.open(service);
  for (uint32_t cmd : cmds) h = c.sub(h, cmd);
  return h;
}

}  // namespace

// One row per command whose whole reply is fixed. The raw words are compared with their length, so
// a reply with extra or missing words fails even if its beginning is right.
TEST(Services, ReplyTable) {
  struct tc {
    const char *service;
    std::vector<uint32_t> subs;  // sub-interface commands from the service
    uint32_t cmd;
    std::vector<uint8_t> raw;  // expected raw output, whole words
    uint32_t result;
    int events;  // copy handles expected
  };
  // The expected identity comes from the account code's own functions, so these rows check that
  // the commands hand it out unchanged, not what it contains.
  uint8_t uid[16];
  acc_user_id(uid);
  uint8_t profile[ACC_PROFILE_BASE_SIZE];
  acc_profile_base(profile);
  // Rows with zeros(16), such as acc:u0 command 999, expect success and four zero words. Rows with
  // {} expect no output words, which is a different reply.
  const std::vector<tc> cases = {
      {"acc:u0", {}, 0, le32({1}), 0, 0},
      {"acc:u0", {}, 4, bytes(uid, 16), 0, 0},
      {"acc:u0", {}, 51, bytes(uid, 16), 0, 0},
      {"acc:u0", {}, 50, le32({0}), 0, 0},
      {"acc:u0", {}, 100, {}, 0, 0},
      {"acc:u0", {}, 999, zeros(16), 0, 0},
      {"acc:u0", {5}, 1, bytes(profile, sizeof profile), 0, 0},
      {"acc:u0", {5}, 10, le32({0}), 0, 0},
      {"acc:u0", {101}, 1, le64(0x5823623425daacdeull), 0, 0},
      {"acc:u0", {101}, 7, zeros(16), 0, 0},
      {"apm", {}, 1, le32({1}), 0, 0},
      {"apm", {0}, 1, le32({0x92220008u}), 0, 0},
      {"apm", {0}, 2, {}, 0, 0},
      {"pctl:s", {1}, 1032, le32({0}), 0, 0},
      {"pctl", {0}, 1018, le32({0}), 0, 0},
      {"pctl", {0}, 5, zeros(16), 0, 0},
      {"aoc:u", {}, 2, le32({0}), 0, 0},
      {"aoc:u", {}, 5, le64(0x0100A7710B3E3000ull), 0, 0},
      {"aoc:u", {}, 8, {}, 0, 1},
      {"aoc:u", {}, 9, zeros(16), 0, 0},
      {"prepo:u", {}, 10101, {}, 0, 0},
      {"bcat:u", {0}, 3, zeros(16), 0, 0},
      {"ectx:aw", {0}, 3, zeros(16), 0, 0},
      {"nifm:u", {5}, 18, le32({0}), 0, 0},
      {"nifm:u", {5, 4}, 0, le32({1}), 0, 0},
      {"nifm:u", {5, 4}, 1, {}, 0x2586E, 0},
      {"nifm:u", {5, 4}, 2, {}, 0, 2},
      {"ssl", {0}, 4, zeros(16), 0, 0},
      {"ssl", {}, 5, {}, 0, 0},
      {"bsd:u", {}, 2, le32({0xFFFFFFFFu, 100}), 0, 0},
      {"bsd:u", {}, 9, le64(1), 0, 0},
      {"ldn:u", {0}, 0, le32({0}), 0, 0},
      {"ldn:u", {0}, 100, {}, 0, 1},
      {"ldn:u", {0}, 102, le32({0}), 0, 0},
      {"nfp:user", {0}, 22, le32({216}), 0, 0},
      {"nfp:user", {0}, 7, {}, 0x8073, 0},
      {"nfp:user", {0}, 24, {}, 0x8073, 0},
      {"nfp:user", {0}, 25, zeros(16), 0, 0},
      {"nfp:user", {0}, 17, {}, 0, 1},
      {"time:u", {}, 100, le32({0}), 0, 0},
      {"time:a", {}, 999, zeros(16), 0, 0},
      {"time:s", {2}, 5, le64(0), 0, 0},
      {"appletOE", {0, 0}, 5, le32({1}), 0, 0},
      {"appletOE", {0, 0}, 6, le32({1}), 0, 0},
      {"appletOE", {0, 0}, 8, le32({0}), 0, 0},
      {"appletOE", {0, 0}, 13, {}, 0, 1},
      {"appletOE", {0, 1}, 40, le64(1), 0, 0},
      {"appletOE", {0, 1}, 9, {}, 0, 1},
      {"appletOE", {0, 2}, 1, le64(0x1234), 0, 0},
      {"appletOE", {0, 3}, 1, zeros(16), 0, 0},
      {"appletOE", {0, 1000}, 1, zeros(16), 0, 0},
      {"appletOE", {0, 20}, 20, le64(0), 0, 0},
      {"appletOE", {0, 20}, 111, le32({0}), 0, 0},
      {"appletOE", {0, 20}, 23, bytes("1.0.0\0\0\0\0\0\0\0\0\0\0", 16), 0, 0},
  };
  // A value left in the environment would replace the 0x2586E that the nifm:u row expects.
  unsetenv("CORVHOST_NIFM_ERROR");
  client c;
  for (const tc &t : cases) {
    std::string what = std::string(t.service) + " cmd " + std::to_string(t.cmd);
    // Opens the service alone; the sub-interface commands follow in a loop because path takes an
    // initializer list and the row holds a vector.
    uint32_t h = path(c, t.service, {});
    for (uint32_t s : t.subs) h = c.sub(h, s);
    ASSERT_NE(h, 0u) << what;
    reply r = c.call(h, t.cmd);
    // Two results are checked: the kernel's for the request as such, and the service's own inside
    // the reply.
    EXPECT_EQ(r.kernel_result, 0u) << what;
    EXPECT_EQ(r.result, t.result) << what;
    EXPECT_EQ(r.raw, t.raw) << what;
    EXPECT_EQ(int(r.copies.size()), t.events) << what;
  }
}

// The two events of the network request must be signalled when handed out, so a game that waits on
// them goes on at once. The aoc:u event is the counterexample: it starts unsignalled.
TEST(Services, SignalledEventsAreSetAtOnce) {
  client c;
  reply two = c.call(path(c, "nifm:u", {5, 4}), 2);
  ASSERT_EQ(two.copies.size(), 2u);
  EXPECT_TRUE(signalled(two.copies[0]));
  EXPECT_TRUE(signalled(two.copies[1]));
  reply plain = c.call(c.open("aoc:u"), 8);
  ASSERT_EQ(plain.copies.size(), 1u);
  EXPECT_FALSE(signalled(plain.copies[0]));
}

TEST(Services, AppletMessageQueue) {
  // Has to come before the first appletOE session, because opening that session is what queues the
  // message read below.
  am_reset();
  client c;
  uint32_t getter = path(c, "appletOE", {0, 0});
  reply ev = c.call(getter, 0);
  ASSERT_EQ(ev.copies.size(), 1u);
  EXPECT_TRUE(signalled(ev.copies[0]));
  reply first = c.call(getter, 1);
  EXPECT_EQ(first.result, 0u);
  EXPECT_EQ(first.u32(), 15u);
  // Taking the last message clears the event, so it stays signalled only while something is
  // queued. Another read then gives the no-message result instead of waiting.
  EXPECT_FALSE(signalled(ev.copies[0]));
  EXPECT_EQ(c.call(getter, 1).result, AM_RESULT_NO_MESSAGE);
  // Later appletOE sessions in the same boot queue nothing new.
  path(c, "appletOE", {0});
  EXPECT_EQ(c.call(getter, 1).result, AM_RESULT_NO_MESSAGE);
}

TEST(Services, LaunchParameterOncePerBoot) {
  am_reset();
  client c;
  uint32_t fns = path(c, "appletOE", {0, 20});
  // Asking for kind 1 is refused and must not use up the parameter: the request for kind 2 right
  // after it still succeeds, and just the repeat of that one fails.
  EXPECT_EQ(c.call(fns, 1, request().u32(1)).result, AM_RESULT_NO_LAUNCH_PARAM);
  reply got = c.call(fns, 1, request().u32(2));
  ASSERT_EQ(got.result, 0u);
  ASSERT_EQ(got.moves.size(), 1u);
  EXPECT_EQ(c.call(fns, 1, request().u32(2)).result, AM_RESULT_NO_LAUNCH_PARAM);

  // The parameter arrives as a moved session handle. Its command 0 opens the accessor, where
  // command 0 gives the size, 10 writes and 11 reads.
  uint32_t acc = c.sub(got.moves[0], 0);
  EXPECT_EQ(c.call(acc, 0).u64(), uint64_t{AM_LAUNCH_PARAM_SIZE});
  uint8_t expect[AM_LAUNCH_PARAM_SIZE];
  am_preselected_user_param(expect);
  uint32_t magic;
  memcpy(&magic, expect, 4);
  EXPECT_EQ(magic, 0xC79497CAu);
  EXPECT_EQ(memcmp(expect + 8, "CorvHost", 8), 0);

  struct tc {
    uint64_t offset;
    size_t buffer;
    // Number of bytes that must arrive; the rest of the buffer has to keep its fill.
    size_t copied;
    uint32_t result;
  };
  // The data is 136 bytes long. Offset 130 leaves 6 bytes for a buffer of 16, and offset 136,
  // exactly the end, succeeds with none. From 137 on the read is out of bounds. The largest offset
  // guards the bounds check against wrapping: adding 16 to it would give 15, which looks valid.
  for (tc t : {tc{0, 200, 136, 0}, tc{130, 16, 6, 0}, tc{136, 16, 0, 0}, tc{137, 16, 0, AM_RESULT_OUT_OF_BOUNDS},
               tc{~0ull, 16, 0, AM_RESULT_OUT_OF_BOUNDS}}) {
    gvec out(t.buffer, 0xEE);
    request rd;
    rd.u64(t.offset);
    rd.b.push_back(buf_of(out.data(), out.size()));
    EXPECT_EQ(c.call(acc, 11, rd).result, t.result) << t.offset;
    for (size_t i = 0; i < t.buffer; i++)
      ASSERT_EQ(out[i], i < t.copied ? expect[t.offset + i] : 0xEE) << t.offset << " byte " << i;
  }
  // Writes land in the shared data; past the end nothing is copied.
  gvec data(std::vector<uint8_t>{1, 2, 3, 4});
  request wr;
  // Four bytes at 134 reach past the end at 136, so 1 and 2 are stored, 3 and 4 are dropped, and
  // the write still reports success.
  wr.u64(134);
  wr.a.push_back(buf_of(data.data(), 4));
  EXPECT_EQ(c.call(acc, 10, wr).result, 0u);
  request wr_far;
  wr_far.u64(1u << 20);
  wr_far.a.push_back(buf_of(data.data(), 4));
  EXPECT_EQ(c.call(acc, 10, wr_far).result, AM_RESULT_OUT_OF_BOUNDS);
  gvec back(4);
  request rd;
  rd.u64(132);
  rd.b.push_back(buf_of(back.data(), 4));
  c.call(acc, 11, rd);
  // Reading from 132 shows two untouched zeros followed by the two bytes that fitted.
  EXPECT_EQ(back.vec(), (std::vector<uint8_t>{0, 0, 1, 2}));

  // A reset makes the parameter available again, even to the session opened before it.
  am_reset();
  EXPECT_EQ(c.call(fns, 1, request().u32(2)).result, 0u);
}

TEST(Services, DisplayResolutionAndLanguage) {
  client c;
  uint32_t getter = path(c, "appletOE", {0, 0});
  struct tc {
    const char *env;
    uint32_t width;
  };
  for (tc t : {tc{nullptr, 1920}, tc{"2560", 2560}, tc{"", 1920}}) {
    if (t.env)
      setenv("CORVHOST_DISPLAY_W", t.env, 1);
    else
      unsetenv("CORVHOST_DISPLAY_W");
    // Only the width follows the variable; the height stays 1080 at 2560 too. The same session is
    // asked each time, so the variable must be read per call.
    EXPECT_EQ(c.call(getter, 60).raw, le32({t.width, 1080})) << (t.env ? t.env : "unset");
  }
  unsetenv("CORVHOST_DISPLAY_W");

  uint32_t fns = path(c, "appletOE", {0, 20});
  for (int i = 1; i < SETTINGS_LANGUAGES; i++) {
    // Entries of the code table may be null and are passed over before the comparison.
    if (!g_language_codes[i] || strcmp(g_language_codes[i], "zh-Hans") != 0) continue;
    g_settings.language = i;
  }
  // The code fills an 8-byte field: seven letters and a zero.
  EXPECT_EQ(c.call(fns, 21).raw, bytes("zh-Hans\0", 8));
}

TEST(Services, NetworkRequestResult) {
  client c;
  uint32_t req = path(c, "nifm:u", {5, 4});
  struct tc {
    const char *env;
    uint32_t result;
  };
  // The variable is parsed with C's number prefixes: 0x1234 is hexadecimal, 010 is octal and gives
  // 8, 42 is decimal. A value of 0 turns the default failure into success.
  for (tc t : {tc{"0", 0}, tc{"0x1234", 0x1234}, tc{"010", 8}, tc{"42", 42}, tc{"", 0x2586E}}) {
    setenv("CORVHOST_NIFM_ERROR", t.env, 1);
    EXPECT_EQ(c.call(req, 1).result, t.result) << t.env;
  }
  unsetenv("CORVHOST_NIFM_ERROR");
}

TEST(Services, AccountBuffersAndUserCheck) {
  client c;
  uint32_t acc = c.open("acc:u0");
  uint8_t uid[16];
  acc_user_id(uid);
  // The answer is a single byte in a 32-bit word, so the upper bits are masked off.
  EXPECT_EQ(c.call(acc, 1, request().bytes(uid, 16)).u32() & 0xFF, 1u);
  uint8_t other[16] = {1};
  EXPECT_EQ(c.call(acc, 1, request().bytes(other, 16)).u32() & 0xFF, 0u);

  struct tc {
    uint32_t cmd;
    size_t size;
    bool gets_id;
  };
  // Commands 2 and 3 put the user id first and clear what is left: 16 bytes of id and 16 zeros for
  // the 32-byte buffer. Command 141 clears its buffer without giving an id. The 0xEE fill exposes
  // bytes that were not written.
  for (tc t : {tc{2, 32, true}, tc{3, 16, true}, tc{141, 8, false}}) {
    gvec out(t.size, 0xEE);
    request q;
    q.c.push_back(buf_of(out.data(), out.size()));
    c.call(acc, t.cmd, q);
    std::vector<uint8_t> expect(t.size, 0);
    if (t.gets_id) memcpy(expect.data(), uid, 16);
    EXPECT_EQ(out.vec(), expect) << t.cmd;
  }
  // The input and output buffer rules: an empty B gives way to a C buffer.
  gvec empty_b(4, 0xEE), c_buf(64, 0xEE);
  request q;
  // The descriptor claims 0 bytes although 4 lie behind it, so a write to the wrong buffer would
  // show up in the fill.
  q.b.push_back(buf_of(empty_b.data(), 0));
  q.c.push_back(buf_of(c_buf.data(), c_buf.size()));
  c.call(acc, 2, q);
  EXPECT_EQ(memcmp(c_buf.data(), uid, 16), 0);
  EXPECT_EQ(empty_b.vec(), std::vector<uint8_t>(4, 0xEE));
}

// The interface keeps state between calls: commands change it, and 19 and 20 read it back. Command
// 0 brings 19 to 1, command 3 brings 20 to 1, and command 1 returns both to 0.
TEST(Services, FigurineStateAndDeviceList) {
  client c;
  uint32_t user = path(c, "nfp:user", {0});
  c.call(user, 0);
  EXPECT_EQ(c.call(user, 19).u32(), 1u);
  EXPECT_EQ(c.call(user, 20).u32(), 0u);
  c.call(user, 3);
  EXPECT_EQ(c.call(user, 20).u32(), 1u);
  c.call(user, 1);
  EXPECT_EQ(c.call(user, 19).u32(), 0u);
  EXPECT_EQ(c.call(user, 20).u32(), 0u);
  // A device entry takes 8 bytes. With 4 the count is 0 and the buffer is left alone; with 8 the
  // count is 1 and the entry is zeros.
  for (size_t size : {size_t{4}, size_t{8}}) {
    gvec out(size, 0xEE);
    request q;
    q.b.push_back(buf_of(out.data(), size));
    EXPECT_EQ(c.call(user, 2, q).u32(), size >= 8 ? 1u : 0u);
    EXPECT_EQ(out.vec(), std::vector<uint8_t>(size, size >= 8 ? 0 : 0xEE));
  }
  uint32_t ldn = path(c, "ldn:u", {0});
  // The same pattern for ldn:u: 400 moves the state read by command 0 to 1, and 401 moves it back.
  c.call(ldn, 400);
  EXPECT_EQ(c.call(ldn, 0).u32(), 1u);
  c.call(ldn, 401);
  EXPECT_EQ(c.call(ldn, 0).u32(), 0u);
}

TEST(Services, LogPacketsAreJoined) {
  // Builds a packet: 24 zero header bytes, then per field a kind byte, a length byte and the text.
  // With one byte for the length, a text can have at most 255 characters.
  auto packet = [](std::initializer_list<std::pair<uint8_t, std::string>> fields) {
    std::vector<uint8_t> p(24, 0);
    for (const auto &[kind, text] : fields) {
      p.push_back(kind);
      p.push_back(uint8_t(text.size()));
      p.insert(p.end(), text.begin(), text.end());
    }
    return p;
  };
  struct tc {
    std::vector<uint8_t> p;
    bool taken;
    std::string line;
  };
  std::vector<uint8_t> cut = packet({{2, "hello"}, {6, "main"}});
  // The second field now claims 4 bytes where 3 remain. It must be dropped whole, not cut, and the
  // field before it kept.
  cut.resize(cut.size() - 1);
  std::string big(200, 'x');
  // Texts are joined with " | " in packet order. Kinds 1 and 3 are left out of the line, while 2,
  // 4, 5, 6 and 7 appear. The packet of 25 bytes has a single byte after its header, too little
  // for a kind and a length, and is refused. The six long texts join to 6 x 200 + 5 x 3 = 1215
  // characters, expected up to LM_LINE_MAX.
  const std::vector<tc> cases = {
      {packet({{2, "hello"}, {5, "main"}}), true, "hello | main"},
      {packet({{1, "sev"}, {2, "text"}, {3, "line"}, {4, "file.cpp"}, {6, "mod"}, {7, "thr"}}), true,
       "text | file.cpp | mod | thr"},
      {cut, true, "hello"},
      {packet({{2, "a"}}), true, "a"},
      {std::vector<uint8_t>(25, 0), false, ""},
      {packet({{2, big}, {2, big}, {2, big}, {2, big}, {2, big}, {2, big}}), true,
       (big + " | " + big + " | " + big + " | " + big + " | " + big + " | " + big).substr(0, LM_LINE_MAX)},
  };
  for (const tc &t : cases) {
    // One byte more than the longest line, for the terminator.
    char line[LM_LINE_MAX + 1];
    EXPECT_EQ(lm_join_packet(t.p.data(), t.p.size(), line), t.taken);
    // Read for a refused packet as well, so the function must leave a terminated line there too.
    EXPECT_EQ(std::string(line), t.line);
  }

  // Through the logger: the line reaches standard error.
  client c;
  uint32_t logger = path(c, "lm", {0});
  // The service reads the packet through a descriptor, so it has to lie in the scratch area.
  gvec p(packet({{2, "hello"}, {5, "main"}}));
  request q;
  q.a.push_back(buf_of(p.data(), p.size()));
  testing::internal::CaptureStderr();
  c.call(logger, 0, q);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[lm] hello | main\n"), std::string::npos) << err;
}

namespace {

// `date` as the reference for the host's calendar.
std::string date_of(const char *tz, const std::string &args) {
  // The child's standard output is a pipe that the parent reads to its end. A failure to start the
  // program leaves the text empty, which then fails the caller's comparison.
  int fds[2];
  if (pipe(fds) != 0) return "";
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    std::string env = std::string("TZ=") + tz;
    // TZ is the child's entire environment, so the locale or other settings of the test run cannot
    // change what is printed.
    char *const envp[] = {const_cast<char *>(env.c_str()), nullptr};
    std::vector<std::string> parts;
    size_t start = 0;
    while (start < args.size()) {
      // Arguments are separated by the byte 0x1F because the format argument contains spaces.
      // "-d", the "@" time and the format thus become three arguments, with no shell involved.
      size_t sp = args.find('\x1f', start);
      if (sp == std::string::npos) sp = args.size();
      parts.push_back(args.substr(start, sp - start));
      start = sp + 1;
    }
    // The pointers are taken after parts is complete; adding to it later could move the strings
    // they point to.
    std::vector<char *> argv = {const_cast<char *>("date")};
    for (std::string &s : parts) argv.push_back(s.data());
    argv.push_back(nullptr);
    execve("/usr/bin/date", argv.data(), envp);
    // Reached when execve fails. Leaving with _exit keeps the child from running the test
    // program's exit handlers or flushing its buffers a second time.
    _exit(127);
  }
  // While the parent holds the write end open, its read loop would never see the end of the
  // output.
  close(fds[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Prints a calendar record in the format asked of date. The record has a 16-bit year at 0, single
// bytes for month to second at 2 to 6, weekday at 8, day of the year at 12 and the offset from UTC
// in seconds at 28.
std::string calendar_text(const uint8_t *cal) {
  int16_t year;
  memcpy(&year, cal, 2);
  uint32_t wday, yday;
  int32_t offset;
  memcpy(&wday, cal + 8, 4);
  memcpy(&yday, cal + 12, 4);
  memcpy(&offset, cal + 28, 4);
  // The sign is split off so that hours and minutes are computed from a positive number: -18000
  // prints as -0500, and 19800 as +0530, since 19800 / 60 % 60 is 30.
  char sign = offset < 0 ? '-' : '+';
  int32_t a = offset < 0 ? -offset : offset;
  char text[96];
  // The record counts days of the year from 0 but date's %j counts from 1, hence yday + 1.
  snprintf(text, sizeof text, "%04d %02u %02u %02u %02u %02u %u %03u %c%02d%02d", year, cal[2], cal[3], cal[4],
           cal[5], cal[6], wday, yday + 1, sign, a / 3600, a / 60 % 60);
  return text;
}

}  // namespace

TEST(Services, CalendarTimesMatchDate) {
  // The zones cover negative offsets, offsets with half hours, and zones with and without daylight
  // saving time.
  const char *zones[] = {"UTC", "Europe/Berlin", "America/New_York", "Asia/Kolkata", "Australia/Lord_Howe",
                         "Etc/GMT-1"};
  // The last two are the largest signed 32-bit time and one beyond it, which would expose a
  // conversion that narrows to 32 bits.
  const int64_t times[] = {0, 951782400 /* 2000-02-29 */, 1700000000, 1719800000, 2147483647, 4102444800};
  client c;
  uint32_t tz = path(c, "time:u", {3});
  const char *saved = getenv("TZ");
  // Copied before the first setenv, which may invalidate the pointer getenv returned.
  std::string saved_tz = saved ? saved : "";
  for (const char *zone : zones) {
    setenv("TZ", zone, 1);
    // Makes the C library take up the zone just set; the calls below convert in this same process.
    tzset();
    for (int64_t t : times) {
      SCOPED_TRACE(std::string(zone) + " @" + std::to_string(t));
      std::string fmt = "+%Y %m %d %H %M %S %w %j %z";
      std::string expect_local = date_of(zone, "-d\x1f@" + std::to_string(t) + "\x1f" + fmt);
      std::string expect_utc = date_of("UTC", "-d\x1f@" + std::to_string(t) + "\x1f" + fmt);
      reply local = c.call(tz, 101, request().u64(uint64_t(t)));
      reply utc = c.call(tz, 100, request().u64(uint64_t(t)));
      ASSERT_EQ(local.raw.size(), size_t{TIME_CALENDAR_SIZE});
      EXPECT_EQ(calendar_text(local.raw.data()), expect_local);
      EXPECT_EQ(calendar_text(utc.raw.data()), expect_utc);
      // The zone name field holds the fixed text LCL for local times, not the zone's own
      // abbreviation.
      EXPECT_EQ(memcmp(local.raw.data() + 16, "LCL\0\0\0\0\0", 8), 0);
      EXPECT_EQ(memcmp(utc.raw.data() + 16, "UTC\0\0\0\0\0", 8), 0);
      EXPECT_EQ(utc.u32(28), 0u);

      // Back from local calendar fields to seconds, into the C buffer.
      uint8_t arg[8];
      // The first 8 bytes are the date and time without weekday, day of the year or offset, so the
      // way back has to find the offset from the current zone.
      memcpy(arg, local.raw.data(), 8);
      gvec secs(8);
      request back;
      back.bytes(arg, 8);
      back.c.push_back(buf_of(secs.data(), 8));
      EXPECT_EQ(c.call(tz, 201, back).u32(), 1u);
      int64_t got;
      memcpy(&got, secs.data(), 8);
      // An exact round trip needs a local time that occurs once. None of the listed times falls in
      // an hour repeated when daylight saving ends; a time added to the list must not either.
      EXPECT_EQ(got, t);
    }
  }
  // The zone of the edge case: UTC+1 at time 0.
  setenv("TZ", "Etc/GMT-1", 1);
  tzset();
  uint8_t cal[TIME_CALENDAR_SIZE];
  ASSERT_TRUE(to_calendar(0, true, cal));
  // At time 0 it is 01:00 on Thursday, weekday 4, the first day of the year.
  EXPECT_EQ(calendar_text(cal), "1970 01 01 01 00 00 4 001 +0100");
  int32_t offset;
  memcpy(&offset, cal + 28, 4);
  EXPECT_EQ(offset, 3600);
  if (saved)
    setenv("TZ", saved_tz.c_str(), 1);
  else
    unsetenv("TZ");
  // Needed after restoring the variable as well, or later tests would still convert in the last
  // zone.
  tzset();
}

TEST(Services, ClocksAndSharedMemory) {
  time_reset();
  client c;
  uint32_t stat = c.open("time:u");
  reply r1 = c.call(stat, 20);
  reply r2 = c.call(stat, 20);
  ASSERT_EQ(r1.copies.size(), 1u);
  // Asking twice gives the same handle: the shared memory is created once until time_reset.
  EXPECT_EQ(r1.copies, r2.copies);
  kobject *o = handle_get(r1.copies[0]);
  ASSERT_TRUE(o && o->kind == KOBJ_SHARED_MEMORY);
  kshared_memory *shm = static_cast<kshared_memory *>(o);
  EXPECT_EQ(shm->size, uint64_t{TIME_SHMEM_SIZE});
  ASSERT_NE(shm->map_cb, nullptr);
  std::vector<uint8_t> page(TIME_SHMEM_SIZE, 0xEE);
  // Stands in for mapping the memory: map_cb writes through addr, so addr must point at the page
  // before the callback runs. The 0xEE fill shows which bytes it wrote.
  shm->addr = reinterpret_cast<uint64_t>(page.data());
  // Two seconds of uptime, so that the uptime field and the base time cannot
  // pass for each other.
  for (int i = 0; i < 400 && rt_ticks() < 2 * RT_TICKS_PER_SECOND; i++) usleep(10000);
  ASSERT_GE(rt_ticks(), 2 * RT_TICKS_PER_SECOND);
  // Uptime and host time are sampled on both sides of the callback, so a second that ticks over in
  // between does not fail the checks.
  const int64_t up_before = int64_t(rt_ticks() / RT_TICKS_PER_SECOND);
  int64_t before = int64_t(time(nullptr));
  shm->map_cb(shm);
  int64_t after = int64_t(time(nullptr));
  const int64_t up_after = int64_t(rt_ticks() / RT_TICKS_PER_SECOND);
  for (size_t off : {size_t{16}, size_t{80}, size_t{152}}) {
    EXPECT_EQ(memcmp(page.data() + off, "CorvHost\x01\x02\x03\x04\x05\x06\x07\x08", 16), 0) << off;
  }
  // Both records hold a base time and then the uptime, 16 bytes ahead of the clock ids at 80 and
  // 152. Their sum is the current time.
  for (size_t off : {size_t{64}, size_t{136}}) {
    int64_t base, up;
    memcpy(&base, page.data() + off, 8);
    memcpy(&up, page.data() + off + 8, 8);
    EXPECT_GE(base + up, before);
    EXPECT_LE(base + up, after);
    // Each field on its own: seconds of uptime, and the host time it began.
    EXPECT_GE(up, up_before) << off;
    EXPECT_LE(up, up_after) << off;
    // Base is host time minus uptime, so its lowest value pairs the earlier time with the larger
    // uptime, and its highest the reverse. With the time at 1000 and the uptime going from 2 to 3,
    // base lies between 997 and 998.
    EXPECT_GE(base, before - up_after) << off;
    EXPECT_LE(base, after - up_before) << off;
  }
  EXPECT_EQ(page[0], 0);
  // Still the fill: the callback must not have written to byte 208.
  EXPECT_EQ(page[208], 0xEE);
  time_reset();
  reply r3 = c.call(stat, 20);
  ASSERT_EQ(r3.copies.size(), 1u);
  // The reset drops the old object, so the next request creates another under a new handle.
  EXPECT_NE(r3.copies[0], r1.copies[0]);

  uint32_t sys = c.sub(stat, 0);
  int64_t now0 = int64_t(time(nullptr));
  int64_t got = int64_t(c.call(sys, 0).u64());
  EXPECT_GE(got, now0);
  EXPECT_LE(got, int64_t(time(nullptr)));
  reply ctx = c.call(sys, 2);
  // Two 8-byte values followed by the 16-byte clock id. The steady clock's time point below has
  // one such value ahead of its id, 24 bytes in total.
  ASSERT_EQ(ctx.raw.size(), 32u);
  EXPECT_EQ(memcmp(ctx.raw.data() + 16, "CorvHost\x01\x02\x03\x04\x05\x06\x07\x08", 16), 0);
  reply point = c.call(c.sub(stat, 2), 0);
  ASSERT_EQ(point.raw.size(), 24u);
  EXPECT_EQ(memcmp(point.raw.data() + 8, "CorvHost", 8), 0);
  reply zone = c.call(c.sub(stat, 3), 0);
  // The location name is a fixed 36-byte field, padded with zeros.
  std::vector<uint8_t> utc_name(36, 0);
  memcpy(utc_name.data(), "UTC", 3);
  EXPECT_EQ(zone.raw, utc_name);

  guest_fn now = hle_lookup_impl("_ZN2nn4time23StandardUserSystemClock14GetCurrentTimeEPNS0_9PosixTimeE");
  ASSERT_NE(now, nullptr);
  guest_context g = {};
  // Starts at -1 so that a function which reports success without writing the time is noticed.
  int64_t out = -1;
  g.x[0] = reinterpret_cast<uint64_t>(&out);
  now(&g);
  EXPECT_EQ(g.x[0], 0u);
  EXPECT_GE(out, now0);
  // A null output pointer must be tolerated and still report success.
  g.x[0] = 0;
  now(&g);
  EXPECT_EQ(g.x[0], 0u);
}

TEST(ServicesDeathTest, ExitRequestEndsTheProcessWithZero) {
  // The child starts the test program anew and runs this test up to the exit, instead of
  // continuing a fork of a process that may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  client c;
  uint32_t self = path(c, "appletOE", {0, 1});
  EXPECT_EXIT(c.call(self, 0), testing::ExitedWithCode(0), "\\[am\\] application requested exit");
}

TEST(Services, EveryNameHasItsHandler) {
  for (const char *name : {"sm:", "acc:u0", "appletOE", "apm", "lm", "pctl", "pctl:s", "pctl:a", "pctl:r", "aoc:u",
                           "prepo:u", "bcat:u", "ectx:aw", "nifm:u", "ssl", "bsd:u", "ldn:u", "nfp:user", "time:u",
                           "time:a", "time:s"})
    EXPECT_NE(service_handler_for(name), nullptr) << name;
  // Lookup takes the exact name: neither the beginning of a known name nor a close neighbour finds
  // a handler.
  EXPECT_EQ(service_handler_for("time"), nullptr);
  EXPECT_EQ(service_handler_for("acc:u1"), nullptr);
}
