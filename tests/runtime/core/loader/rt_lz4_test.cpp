// The LZ4 block decoder against liblz4: valid blocks decode to exactly the
// bytes liblz4 produces; truncated and hostile blocks stop cleanly with the
// bytes decoded so far.
#include <gtest/gtest.h>
#include <lz4.h>
#include <lz4hc.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/loader/rt_lz4.h"

namespace {

using bytes = std::vector<uint8_t>;

bytes compress(const bytes &in, bool hc = false) {
  bytes out(LZ4_compressBound(static_cast<int>(in.size())) + 16);
  int n = hc ? LZ4_compress_HC(reinterpret_cast<const char *>(in.data()), reinterpret_cast<char *>(out.data()),
                               static_cast<int>(in.size()), static_cast<int>(out.size()), LZ4HC_CLEVEL_MAX)
             : LZ4_compress_default(reinterpret_cast<const char *>(in.data()), reinterpret_cast<char *>(out.data()),
                                    static_cast<int>(in.size()), static_cast<int>(out.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

bytes reference_decode(const bytes &block, size_t cap) {
  bytes out(cap);
  int n = LZ4_decompress_safe(reinterpret_cast<const char *>(block.data()), reinterpret_cast<char *>(out.data()),
                              static_cast<int>(block.size()), static_cast<int>(cap));
  EXPECT_GE(n, 0);
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

bytes structured(size_t n, uint32_t seed) {
  // Text-like runs, repeated records, short-period patterns (overlapping
  // matches of offset 1..31) and long repeats (offset >= 32).
  std::mt19937 rng(seed);
  bytes out;
  const std::string words[] = {"vertex ", "shader ", "texture ", "sampler ", "the ", "queue "};
  while (out.size() < n) {
    switch (rng() % 5) {
      case 0:
        for (char c : words[rng() % 6]) out.push_back(static_cast<uint8_t>(c));
        break;
      case 1: {
        size_t period = 1 + rng() % 31, len = 4 + rng() % 300;
        for (size_t i = 0; i < len; i++) out.push_back(static_cast<uint8_t>('a' + (i % period)));
        break;
      }
      case 2:
        if (out.size() > 64) {
          size_t len = 32 + rng() % 200, from = rng() % (out.size() - 33);
          for (size_t i = 0; i < len; i++) out.push_back(out[from + i]);
        }
        break;
      case 3:
        out.insert(out.end(), 1 + rng() % 600, 0);
        break;
      default:
        for (int i = 0; i < 20; i++) out.push_back(static_cast<uint8_t>(rng()));
    }
  }
  out.resize(n);
  return out;
}

bytes random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  bytes out(n);
  for (auto &b : out) b = static_cast<uint8_t>(rng());
  return out;
}

TEST(RtLz4, DecodesLikeLiblz4) {
  struct Case {
    const char *what;
    bytes data;
  };
  std::vector<Case> cases = {
      {"one byte", {42}},
      {"random 100", random_bytes(100, 1)},
      {"random 70000", random_bytes(70000, 2)},
      {"zeros 1 MiB", bytes(1 << 20, 0)},
      {"structured 5000", structured(5000, 3)},
      {"structured 300000", structured(300000, 4)},
      {"period 3", structured(17, 5)},
  };
  for (uint32_t s = 0; s < 20; s++) cases.push_back({"structured seeded", structured(1000 + 777 * s, 100 + s)});
  for (const Case &c : cases) {
    for (bool hc : {false, true}) {
      bytes block = compress(c.data, hc);
      bytes want = reference_decode(block, c.data.size());
      ASSERT_EQ(want, c.data) << c.what;
      bytes got(c.data.size() + 64, 0xEE);
      size_t n = rt_lz4_decompress(block.data(), block.size(), got.data(), c.data.size());
      ASSERT_EQ(n, c.data.size()) << c.what << (hc ? " (hc)" : "");
      EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin())) << c.what;
      // Nothing past the capacity was touched.
      for (size_t i = c.data.size(); i < got.size(); i++) ASSERT_EQ(got[i], 0xEE) << c.what;
    }
  }
}

TEST(RtLz4, StopsAtTheFirstBadSequence) {
  // Hand-made blocks: token, literal bytes, 2-byte offset, length bytes.
  struct Case {
    const char *what;
    bytes block;
    size_t cap;
    bytes want;
  };
  const Case cases[] = {
      {"empty input", {}, 16, {}},
      {"literals only", {0x30, 'a', 'b', 'c'}, 16, {'a', 'b', 'c'}},
      {"literals past the input", {0x50, 'a', 'b'}, 16, {}},
      {"literals past the output", {0x30, 'a', 'b', 'c'}, 2, {}},
      {"match offset before dst", {0x20, 'a', 'b', 3, 0}, 16, {'a', 'b'}},
      {"match offset zero", {0x20, 'a', 'b', 0, 0}, 16, {'a', 'b'}},
      {"offset cut after one byte", {0x20, 'a', 'b', 1}, 16, {'a', 'b'}},
      {"overlapping match", {0x11, 'x', 1, 0, 0x10, 'y'}, 16, {'x', 'x', 'x', 'x', 'x', 'x', 'y'}},
      {"match past the output", {0x11, 'x', 1, 0}, 4, {'x'}},
      {"match exactly fills the output", {0x10, 'x', 1, 0}, 5, {'x', 'x', 'x', 'x', 'x'}},
      {"literal length byte missing", {0xF0}, 64, {}},
      {"literal length continues past the end", {0xF0, 255, 255}, 64, {}},
      {"match length byte missing", {0x1F, 'x', 1, 0}, 64, {'x'}},
      {"match length continues past the end", {0x1F, 'x', 1, 0, 255}, 64, {'x'}},
  };
  for (const Case &c : cases) {
    bytes out(c.cap + 8, 0);
    size_t n = rt_lz4_decompress(c.block.data(), c.block.size(), out.data(), c.cap);
    ASSERT_EQ(n, c.want.size()) << c.what;
    EXPECT_TRUE(std::equal(c.want.begin(), c.want.end(), out.begin())) << c.what;
  }
}

// Appends one sequence: literals, then (when mlen > 0) a match of mlen >= 4
// bytes at the given offset. Lengths of 15 and more take extension bytes.
void put_sequence(bytes &b, const bytes &lits, size_t offset, size_t mlen) {
  auto put_ext = [&b](size_t rest) {
    for (; rest >= 255; rest -= 255) b.push_back(255);
    b.push_back(static_cast<uint8_t>(rest));
  };
  const size_t ml = mlen ? mlen - 4 : 0;
  b.push_back(static_cast<uint8_t>((lits.size() < 15 ? lits.size() : 15) << 4 | (ml < 15 ? ml : 15)));
  if (lits.size() >= 15) put_ext(lits.size() - 15);
  b.insert(b.end(), lits.begin(), lits.end());
  if (!mlen) return;
  b.push_back(static_cast<uint8_t>(offset));
  b.push_back(static_cast<uint8_t>(offset >> 8));
  if (ml >= 15) put_ext(ml - 15);
}

// The input of a block placed so that it ends where an unreadable page
// begins: a read past the block's end faults.
class guarded_block {
 public:
  explicit guarded_block(const bytes &b) {
    page_ = size_t(sysconf(_SC_PAGESIZE));
    span_ = (b.size() / page_ + 2) * page_;
    base_ = static_cast<uint8_t *>(mmap(nullptr, span_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    mprotect(base_ + span_ - page_, page_, PROT_NONE);
    data_ = base_ + span_ - page_ - b.size();
    memcpy(data_, b.data(), b.size());
  }
  ~guarded_block() { munmap(base_, span_); }
  const uint8_t *data() const { return data_; }

 private:
  size_t page_, span_;
  uint8_t *base_, *data_;
};

// The fast path (taken with 16 bytes of input and 48 of output to spare)
// keeps the same stops as the careful one: a match offset of 0 ends the
// decode after the literals, and a sequence with only 8 bytes of input
// after its token is decoded without reading past the block.
TEST(RtLz4, TheFastPathStopsAtOffsetZeroAndStaysInsideTheInput) {
  bytes lits(32);
  for (size_t i = 0; i < lits.size(); i++) lits[i] = uint8_t('A' + i);
  bytes prefix = lits;  // what the first sequence decodes to
  prefix.insert(prefix.end(), lits.begin(), lits.begin() + 8);

  bytes zero;
  put_sequence(zero, lits, 32, 8);
  put_sequence(zero, {'x', 'y', 'z'}, 0, 4);  // offset 0
  put_sequence(zero, bytes(20, 'j'), 0, 0);   // input enough for the fast path
  bytes want = prefix;
  want.insert(want.end(), {'x', 'y', 'z'});
  bytes out(256, 0xEE);
  ASSERT_EQ(rt_lz4_decompress(zero.data(), zero.size(), out.data(), out.size()), want.size());
  EXPECT_TRUE(std::equal(want.begin(), want.end(), out.begin()));

  bytes tail;
  put_sequence(tail, lits, 32, 8);
  put_sequence(tail, {'1', '2', '3', '4', '5', '6'}, 6, 8);  // token + 6 literals + offset: 8 bytes
  guarded_block g(tail);
  want = prefix;
  for (int k = 0; k < 2; k++) want.insert(want.end(), {'1', '2', '3', '4', '5', '6'});
  want.insert(want.end(), {'1', '2'});
  std::fill(out.begin(), out.end(), 0xEE);
  ASSERT_EQ(rt_lz4_decompress(g.data(), tail.size(), out.data(), out.size()), want.size());
  EXPECT_TRUE(std::equal(want.begin(), want.end(), out.begin()));
}

// A short sequence whose token lies 14 to 20 bytes before the input end,
// followed only by a literal run: the whole-chunk literal copy may read at
// most up to the end, which here is the start of an unmapped page.
TEST(RtLz4, ShortSequencesNearTheInputEndReadNoFurther) {
  bytes lits(32);
  for (size_t i = 0; i < lits.size(); i++) lits[i] = uint8_t('a' + i % 26);
  for (size_t last = 8; last <= 14; last++) {
    bytes block;
    put_sequence(block, lits, 32, 8);
    put_sequence(block, {'p', 'q'}, 2, 4);  // token + 2 literals + offset: 5 bytes
    put_sequence(block, bytes(last, 'z'), 0, 0);
    SCOPED_TRACE("token " + std::to_string(5 + 1 + last) + " bytes before the end");
    guarded_block g(block);
    bytes out(256, 0xEE);
    const bytes want = reference_decode(block, out.size());
    ASSERT_EQ(rt_lz4_decompress(g.data(), block.size(), out.data(), out.size()), want.size());
    EXPECT_TRUE(std::equal(want.begin(), want.end(), out.begin()));
  }
}

// The fast loop takes a sequence whose token lies at least 17 bytes before
// the input end while at least 64 bytes of output remain; it copies short
// runs in one chunk, matches of up to 18 bytes from 8 or more back in fixed
// pieces, and leaves other sequences to the exact loop. Each probe sequence
// is moved across both margins a byte at a time (by the literal run after it
// and by the spare output), so that it is decoded by either loop: the bytes
// must be liblz4's, no byte past the input is read (an unmapped page follows
// it) and none past the capacity is written.
TEST(RtLz4, SequencesAcrossTheFastLoopMargins) {
  constexpr size_t kToFirstByte = 1 << 20, kBeforeFirstByte = kToFirstByte + 1;  // offsets set from the position
  struct Probe {
    const char *what;
    size_t lit, offset, mlen;
  };
  const Probe probes[] = {
      {"offset 8, the shortest for the fixed pieces", 3, 8, 18},
      {"offset 7, the longest short period", 3, 7, 18},
      {"offset 16, match of 19", 2, 16, 19},
      {"offset 15, match of 19", 2, 15, 19},
      {"run of 14", 14, 40, 4},
      {"run of 15, one length byte", 15, 9, 4},
      {"run of 40", 40, 100, 4},
      {"match from the first output byte", 5, kToFirstByte, 8},
      {"match from before the first output byte", 5, kBeforeFirstByte, 8},
  };
  for (const Probe &p : probes) {
    for (size_t tail = 5; tail <= 40; tail++) {
      // Short sequences first, which the fast loop takes whenever the probe
      // is inside its margins (a long run would hand the rest of the block
      // to the exact loop early).
      bytes block, want;
      for (uint32_t k = 0; k < 4; k++) {
        const bytes run = random_bytes(14, 77 + k);
        put_sequence(block, run, 14, 18);
        want.insert(want.end(), run.begin(), run.end());
        for (size_t i = 0; i < 18; i++) want.push_back(want[want.size() - 14]);
      }
      const bytes lits = random_bytes(p.lit, static_cast<uint32_t>(p.lit));
      want.insert(want.end(), lits.begin(), lits.end());
      const bool valid = p.offset != kBeforeFirstByte;
      const size_t offset = p.offset >= kToFirstByte ? want.size() + (valid ? 0 : 1) : p.offset;
      put_sequence(block, lits, offset, p.mlen);
      const bytes after = random_bytes(tail, static_cast<uint32_t>(1000 + tail));
      put_sequence(block, after, 0, 0);
      if (valid) {
        for (size_t i = 0; i < p.mlen; i++) want.push_back(want[want.size() - offset]);
        want.insert(want.end(), after.begin(), after.end());
      }
      const guarded_block g(block);
      for (size_t spare = 0; spare <= 72; spare++) {
        SCOPED_TRACE(std::string(p.what) + ", tail " + std::to_string(tail) + ", spare " + std::to_string(spare));
        const size_t full = want.size() + (valid ? 0 : p.mlen + tail);  // the capacity the block asks for
        const size_t cap = full + spare;
        // liblz4 also wants the last match to start 12 bytes before the end.
        if (valid && p.mlen + tail >= 12) ASSERT_EQ(reference_decode(block, cap), want);
        bytes got(cap + 80, 0xEE);
        ASSERT_EQ(rt_lz4_decompress(g.data(), block.size(), got.data(), cap), want.size());
        ASSERT_TRUE(std::equal(want.begin(), want.end(), got.begin()));
        for (size_t i = cap; i < got.size(); i++) ASSERT_EQ(got[i], 0xEE) << "write past the capacity at " << i;
      }
    }
  }
}

// Once 64 KiB are out, every offset but 0 lies inside the output and the
// fast loop stops checking; just before that a 64 KiB offset still reaches
// one byte before the output and must stop the decode.
TEST(RtLz4, LongestOffsetAroundTheFirst64KiB) {
  struct Case {
    size_t at;  // output bytes before the probe's match
    bool valid;
  };
  const Case cases[] = {{65534, false}, {65535, true}, {65536, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE("match at " + std::to_string(c.at));
    bytes block, want = {'x', 'y', 'z', 'w', 'v'};
    put_sequence(block, want, 5, c.at - 5);  // a period of 5 up to c.at
    for (size_t i = 5; i < c.at; i++) want.push_back(want[i - 5]);
    put_sequence(block, {}, 65535, 8);
    const bytes after = random_bytes(40, 3);
    put_sequence(block, after, 0, 0);
    if (c.valid) {
      for (size_t i = 0; i < 8; i++) want.push_back(want[want.size() - 65535]);
      want.insert(want.end(), after.begin(), after.end());
      ASSERT_EQ(reference_decode(block, want.size() + 100), want);
    }
    bytes got(want.size() + 200, 0xEE);
    ASSERT_EQ(rt_lz4_decompress(block.data(), block.size(), got.data(), got.size()), want.size());
    EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin()));
  }
}

TEST(RtLz4, OverlappingMatchesUpToTheOutputEnd) {
  // Every short period and the chunk-size boundaries around it, with matches
  // that end at or just before the end of the output, so that both the
  // chunked and the exact copies run and meet. The expected bytes follow the
  // definition of a match: each byte repeats the one `offset` bytes back.
  std::vector<size_t> offsets;
  for (size_t o = 1; o <= 40; o++) offsets.push_back(o);
  for (size_t o : {47, 48, 63, 64, 65, 100, 1000}) offsets.push_back(o);
  const size_t lengths[] = {4,  5,  8,  15, 16, 17,  18,  19,  20,  31,  32,  33,
                            47, 63, 64, 65, 66, 100, 127, 128, 129, 300, 1000};
  const size_t tails[] = {0, 1, 5, 16, 63, 64, 65, 200};
  for (size_t offset : offsets) {
    const bytes head = random_bytes(offset + offset % 7, static_cast<uint32_t>(offset));
    for (size_t mlen : lengths) {
      for (size_t tail : tails) {
        const bytes after = random_bytes(tail, static_cast<uint32_t>(mlen + tail));
        bytes block;
        put_sequence(block, head, offset, mlen);
        bytes want = head;
        for (size_t i = 0; i < mlen; i++) want.push_back(want[want.size() - offset]);
        if (tail) {
          put_sequence(block, after, 0, 0);
          want.insert(want.end(), after.begin(), after.end());
        }
        // Where the block also keeps liblz4's end-of-block rules it must
        // agree with it.
        if (tail >= 5 && mlen + tail >= 12) ASSERT_EQ(reference_decode(block, want.size()), want);
        for (size_t spare : {size_t{0}, size_t{1}, size_t{70}}) {
          const size_t cap = want.size() + spare;
          bytes got(cap + 80, 0xEE);
          const size_t n = rt_lz4_decompress(block.data(), block.size(), got.data(), cap);
          ASSERT_EQ(n, want.size()) << "offset " << offset << " mlen " << mlen << " tail " << tail;
          ASSERT_TRUE(std::equal(want.begin(), want.end(), got.begin()))
              << "offset " << offset << " mlen " << mlen << " tail " << tail << " spare " << spare;
          for (size_t i = cap; i < got.size(); i++)
            ASSERT_EQ(got[i], 0xEE) << "write past the capacity: offset " << offset << " mlen " << mlen;
        }
        if (tail == 0) {
          // One byte short for the match: only the literals before it count.
          bytes got(want.size() + 80, 0xEE);
          const size_t n = rt_lz4_decompress(block.data(), block.size(), got.data(), want.size() - 1);
          ASSERT_EQ(n, head.size()) << "offset " << offset << " mlen " << mlen;
          ASSERT_TRUE(std::equal(head.begin(), head.end(), got.begin()));
          for (size_t i = want.size() - 1; i < got.size(); i++) ASSERT_EQ(got[i], 0xEE);
        }
      }
    }
  }
}

TEST(RtLz4, LongLiteralRunsAtTheBufferEnds) {
  // Literal runs around the chunk size end exactly at the input end and the
  // output end (the exact copy) or have room behind them (the chunked copy).
  for (size_t lit : {14, 15, 16, 17, 31, 32, 33, 270, 271, 1000}) {
    const bytes data = random_bytes(lit, static_cast<uint32_t>(lit));
    bytes block;
    put_sequence(block, data, 0, 0);
    for (size_t pad : {size_t{0}, size_t{1}, size_t{40}}) {
      bytes in = block;  // exact-size buffer unless padded
      in.resize(block.size() + pad, 0);
      bytes got(lit + 40, 0xEE);
      size_t n = rt_lz4_decompress(in.data(), block.size(), got.data(), lit);
      ASSERT_EQ(n, lit) << lit;
      EXPECT_TRUE(std::equal(data.begin(), data.end(), got.begin())) << lit;
      for (size_t i = lit; i < got.size(); i++) ASSERT_EQ(got[i], 0xEE) << lit;
      // One byte short of input or of output: nothing counts.
      EXPECT_EQ(rt_lz4_decompress(in.data(), block.size() - 1, got.data(), lit), 0u) << lit;
      EXPECT_EQ(rt_lz4_decompress(in.data(), block.size(), got.data(), lit - 1), 0u) << lit;
    }
  }
}

TEST(RtLz4, TruncatedBlocksNeverOverrun) {
  bytes data = structured(20000, 9);
  bytes block = compress(data);
  for (size_t cut = 0; cut < block.size(); cut += 1 + cut / 16) {
    bytes in(block.begin(), block.begin() + static_cast<long>(cut));  // exact-size buffer for ASan
    bytes out(data.size());
    size_t n = rt_lz4_decompress(in.data(), in.size(), out.data(), out.size());
    ASSERT_LE(n, data.size());
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + static_cast<long>(n), data.begin())) << "cut " << cut;
  }
}

}  // namespace
