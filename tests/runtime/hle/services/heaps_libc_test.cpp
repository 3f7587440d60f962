// The libc fast paths against the host C library on a table of inputs: the
// sign (and for the compares, the exact value) of every result, overlapping
// moves in both directions, and no read past the bytes a call may look at
// (the buffers are exact-size heap blocks under AddressSanitizer).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cpu.h"
#include "hle/services/hle_nvn_boot.h"

extern "C" {
void hle_memcpy(guest_context *ctx);
void hle_memmove(guest_context *ctx);
void hle_memset(guest_context *ctx);
void hle_memcmp(guest_context *ctx);
void hle_bcmp(guest_context *ctx);
void hle_strlen(guest_context *ctx);
void hle_strcmp(guest_context *ctx);
void hle_strncmp(guest_context *ctx);
void hle_memchr(guest_context *ctx);
}

uint64_t loader_find_symbol(const char *) { return 0; }

namespace {

uint64_t addr(const void *p) { return reinterpret_cast<uint64_t>(p); }

uint64_t run(void (*fn)(guest_context *), uint64_t x0, uint64_t x1 = 0, uint64_t x2 = 0) {
  guest_context ctx = {};
  ctx.x[0] = x0, ctx.x[1] = x1, ctx.x[2] = x2;
  fn(&ctx);
  return ctx.x[0];
}

// An exact-size heap copy of the bytes, so that a read past them is caught.
std::unique_ptr<char[]> exact(const std::string &s, size_t n) {
  std::unique_ptr<char[]> p(new char[n]);
  memcpy(p.get(), s.data(), n);
  return p;
}

int sign(int64_t v) { return (v > 0) - (v < 0); }

struct cmp_case {
  std::string a, b;
  uint64_t n;       // bytes for memcmp/strncmp
  int64_t memcmp_v;  // expected value of hle_memcmp over n bytes
};

const cmp_case kCompares[] = {
    {"ab", "ac", 2, -1},
    {"ac", "ab", 2, 1},
    {"ab", "ab", 2, 0},
    {"a\x80", "a\x01", 2, 0x7F},  // bytes compare unsigned
    {"a\x01", "a\xFF", 2, -0xFE},
    {"xyz", "xyq", 2, 0},         // the difference lies past n
    {"", "", 0, 0},
    {std::string("a\0b", 3), std::string("a\0c", 3), 3, -1},  // memcmp does not stop at NUL
    {"hello world", "hello there", 11, 'w' - 't'},
};

TEST(LibcFastPaths, ComparesMatchTheHostLibrary) {
  for (const cmp_case &c : kCompares) {
    SCOPED_TRACE(c.a + " / " + c.b + " n=" + std::to_string(c.n));
    const size_t na = c.a.size() + 1, nb = c.b.size() + 1;  // with the NUL
    auto a = exact(c.a + '\0', na), b = exact(c.b + '\0', nb);
    const uint64_t m = run(hle_memcmp, addr(a.get()), addr(b.get()), c.n);
    EXPECT_EQ(m, static_cast<uint64_t>(c.memcmp_v));
    EXPECT_EQ(sign(static_cast<int64_t>(m)), sign(memcmp(a.get(), b.get(), c.n)));
    EXPECT_EQ(run(hle_bcmp, addr(a.get()), addr(b.get()), c.n), memcmp(a.get(), b.get(), c.n) ? 1u : 0u);
    const int64_t s = static_cast<int64_t>(run(hle_strcmp, addr(a.get()), addr(b.get())));
    EXPECT_EQ(sign(s), sign(strcmp(a.get(), b.get())));
    for (uint64_t n : {uint64_t{0}, uint64_t{1}, c.n, uint64_t{64}}) {
      const int64_t r = static_cast<int64_t>(run(hle_strncmp, addr(a.get()), addr(b.get()), n));
      EXPECT_EQ(sign(r), sign(strncmp(a.get(), b.get(), n))) << "strncmp n=" << n;
    }
  }
  // The documented exact values.
  auto ab = exact("ab", 2), ac = exact("ac", 2);
  EXPECT_EQ(run(hle_memcmp, addr(ab.get()), addr(ac.get()), 2), 0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ(run(hle_bcmp, addr(ab.get()), addr(ac.get()), 2), 1u);
  auto x = exact(std::string("\xE9", 2), 2), y = exact(std::string("e", 2), 2);
  EXPECT_EQ(run(hle_strcmp, addr(x.get()), addr(y.get())), static_cast<uint64_t>(0xE9 - 'e'));
  // A limit of 0 reads no memory at all.
  EXPECT_EQ(run(hle_strncmp, 0, 0, 0), 0u);
  EXPECT_EQ(run(hle_memcmp, 0, 0, 0), 0u);
  EXPECT_EQ(run(hle_bcmp, 0, 0, 0), 0u);
}

TEST(LibcFastPaths, CopiesMoveOverlappingBytesLikeMemmove) {
  struct {
    size_t dst, src, n;
  } cases[] = {{0, 0, 64}, {0, 10, 50}, {10, 0, 50}, {1, 0, 63}, {0, 1, 63}, {32, 0, 32}, {5, 5, 0}, {0, 63, 1}};
  for (auto fn : {hle_memcpy, hle_memmove}) {
    for (const auto &c : cases) {
      SCOPED_TRACE(std::to_string(c.dst) + " <- " + std::to_string(c.src) + " x" + std::to_string(c.n));
      std::vector<uint8_t> ours(64 + 1), ref(64 + 1);
      for (size_t i = 0; i < ours.size(); i++) ours[i] = ref[i] = static_cast<uint8_t>(i * 7 + 1);
      const uint64_t d = addr(ours.data() + c.dst);
      EXPECT_EQ(run(fn, d, addr(ours.data() + c.src), c.n), d) << "x0 unchanged";
      memmove(ref.data() + c.dst, ref.data() + c.src, c.n);
      EXPECT_EQ(ours, ref);
    }
  }
  EXPECT_FALSE(g_stage_jump_on) << "without CORVHOST_STAGE the copies never look for stages";
}

TEST(LibcFastPaths, FillLengthAndSearchMatchTheHostLibrary) {
  std::vector<uint8_t> buf(40, 0x11), ref = buf;
  const uint64_t d = addr(buf.data() + 3);
  EXPECT_EQ(run(hle_memset, d, 0x1A5, 20), d);  // only the low byte counts
  memset(ref.data() + 3, 0xA5, 20);
  EXPECT_EQ(buf, ref);

  for (const std::string &s : std::vector<std::string>{"", "a", "hello", std::string(300, 'z')}) {
    auto p = exact(s + '\0', s.size() + 1);
    EXPECT_EQ(run(hle_strlen, addr(p.get())), strlen(p.get())) << s.size();
  }

  const std::string hay("abc\0d\xF0xyz", 9);
  auto h = exact(hay, hay.size());
  struct {
    int byte;
    size_t n;
  } finds[] = {{'a', 9}, {'c', 9}, {0, 9}, {0xF0, 9}, {'z', 9}, {'z', 8}, {'q', 9}, {'a', 0}, {0x161, 9}};
  for (const auto &f : finds) {
    const void *want = memchr(h.get(), f.byte & 0xFF, f.n);
    EXPECT_EQ(run(hle_memchr, addr(h.get()), static_cast<uint64_t>(f.byte), f.n), addr(want))
        << f.byte << " in " << f.n;
  }
}

}  // namespace
