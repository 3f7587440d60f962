// The ASTC decoder against the reference codec (libastcenc and the astcenc
// tool) and against hand-made blocks.
//
// Tolerances, as measured against astcenc 4.2:
// - sRGB: astcenc keeps the high byte of e x 256 + 128 in all four channels,
//   as this decoder does: texels must match exactly.
// - UNORM: astcenc passes the 16-bit result through a half float and rounds,
//   where this decoder keeps the high byte: they may differ by 1 per channel,
//   void-extent colours included, never more.
// - HDR endpoint modes: astcenc writes (254, 0, 254, 254) where this decoder
//   writes its error colour (255, 0, 255, 255); those partitions are checked
//   against the error colour, not against astcenc.
// - HDR void-extent blocks: astcenc decodes their constant colour even in the
//   LDR profiles; this decoder makes them error blocks, the one place where
//   the two disagree on which blocks are errors.
#include "nvn/vulkan/textures/astc_decode.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "astc_ref.h"
#include "support/test_tmp.h"

extern char **environ;

namespace {

struct footprint {
  uint32_t w, h;
};
const footprint k_standard[] = {{4, 4}, {5, 4}, {5, 5}, {6, 5}, {6, 6}, {8, 5}, {8, 6},
                                {8, 8}, {10, 5}, {10, 6}, {10, 8}, {10, 10}, {12, 10}, {12, 12}};

const uint8_t k_magenta[4] = {255, 0, 255, 255};

bool is_hdr_mode(uint32_t cem) { return cem == 2 || cem == 3 || cem == 7 || cem == 11 || cem == 14 || cem == 15; }

bool is_hdr_void_extent(const uint8_t *b) { return b[0] == 0xFC && (b[1] & 3) == 3; }

std::string hex(const uint8_t *b) {
  char s[40];
  for (int i = 0; i < 16; ++i) snprintf(s + 2 * i, 3, "%02x", b[i]);
  return s;
}

// Compares one texel of this decoder with astcenc under the mode's tolerance.
bool texel_close(const uint8_t *ours, const uint8_t *ref, bool srgb) {
  for (int c = 0; c < 4; ++c) {
    const int d = std::abs(int(ours[c]) - int(ref[c]));
    if (d > (srgb ? 0 : 1)) return false;
  }
  return true;
}

// ---- hand-made blocks ----

struct block_bits {
  uint8_t b[16] = {};
  void put(uint32_t pos, uint32_t n, uint64_t v) {
    for (uint32_t i = 0; i < n; ++i)
      if ((v >> i) & 1) b[(pos + i) / 8] |= uint8_t(1u << ((pos + i) % 8));
  }
  // Weights are stored from the top of the block down, bit-reversed.
  void put_rev(uint32_t pos, uint32_t n, uint64_t v) {
    for (uint32_t i = 0; i < n; ++i)
      if ((v >> i) & 1) {
        const uint32_t at = 127 - (pos + i);
        b[at / 8] |= uint8_t(1u << (at % 8));
      }
  }
};

// A one-partition block with 8-bit colour values (the caller picks a mode
// that leaves room for the 256-level range) and plain-bit weights.
block_bits hand_block(uint32_t mode, uint32_t cem, const std::vector<uint8_t> &colours,
                      const std::vector<uint8_t> &weights, uint32_t wbits) {
  block_bits k;
  k.put(0, 11, mode);
  k.put(13, 4, cem);
  for (size_t i = 0; i < colours.size(); ++i) k.put(17 + 8 * uint32_t(i), 8, colours[i]);
  for (size_t i = 0; i < weights.size(); ++i) k.put_rev(uint32_t(i) * wbits, wbits, weights[i]);
  return k;
}

// Grid 4 x 4, weights of 2 bits (4 levels). Grid 6 x 10, weights of 1 bit.
constexpr uint32_t k_mode_4x4_q4 = 2 | 2 << 5;
constexpr uint32_t k_mode_6x10_q2 = 1 << 2 | 3 << 7;

block_bits void_extent(uint32_t flags3, uint32_t s0, uint32_t s1, uint32_t t0, uint32_t t1,
                       const uint16_t rgba[4]) {
  block_bits k;
  k.put(0, 9, 0x1FC);
  k.put(9, 3, flags3);
  k.put(12, 13, s0);
  k.put(25, 13, s1);
  k.put(38, 13, t0);
  k.put(51, 13, t1);
  for (int c = 0; c < 4; ++c) k.put(64 + 16 * c, 16, rgba[c]);
  return k;
}

std::vector<uint8_t> decode_one(const uint8_t *blk, uint32_t bw, uint32_t bh, bool srgb, int *ret) {
  std::vector<uint8_t> out(size_t(bw) * bh * 4 + 8, 0xA5);
  *ret = astc_decode_block(blk, bw, bh, srgb, out.data());
  for (int i = 0; i < 8; ++i) EXPECT_EQ(out[out.size() - 8 + i], 0xA5) << "wrote past the block";
  out.resize(size_t(bw) * bh * 4);
  return out;
}

bool all_texels(const std::vector<uint8_t> &px, const uint8_t want[4]) {
  for (size_t i = 0; i < px.size(); i += 4)
    if (memcmp(&px[i], want, 4) != 0) return false;
  return true;
}

// ---- the astcenc tool ----

int run(const std::vector<std::string> &args) {
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int st = 0;
  if (waitpid(pid, &st, 0) != pid) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Uncompressed 32-bit TGA, top-left origin.
void write_tga(const std::string &path, uint32_t w, uint32_t h, const std::vector<uint8_t> &rgba) {
  uint8_t hd[18] = {};
  hd[2] = 2;
  hd[12] = uint8_t(w), hd[13] = uint8_t(w >> 8), hd[14] = uint8_t(h), hd[15] = uint8_t(h >> 8);
  hd[16] = 32;
  hd[17] = 0x28;
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<char *>(hd), 18);
  for (size_t i = 0; i < rgba.size(); i += 4) {
    const char bgra[4] = {char(rgba[i + 2]), char(rgba[i + 1]), char(rgba[i]), char(rgba[i + 3])};
    f.write(bgra, 4);
  }
}

struct astc_file {
  uint32_t bw = 0, bh = 0, w = 0, h = 0;
  std::vector<uint8_t> blocks;
};

bool read_astc(const std::string &path, astc_file *out) {
  std::ifstream f(path, std::ios::binary);
  std::vector<uint8_t> d((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (d.size() < 16 || d[0] != 0x13 || d[1] != 0xAB || d[2] != 0xA1 || d[3] != 0x5C) return false;
  out->bw = d[4], out->bh = d[5];
  out->w = d[7] | d[8] << 8 | d[9] << 16;
  out->h = d[10] | d[11] << 8 | d[12] << 16;
  out->blocks.assign(d.begin() + 16, d.end());
  return out->blocks.size() == astc_ref::block_bytes(out->w, out->h, out->bw, out->bh);
}

// A fresh folder, removed with everything in it when the case ends.
struct temp_dir {
  std::string path;
  temp_dir() {
    std::string tmpl = test_tmp_template("astc_test_");
    const char *d = mkdtemp(tmpl.data());
    path = d ? d : "";
  }
  ~temp_dir() {
    if (!path.empty()) std::filesystem::remove_all(path);
  }
};

// ---- images encoded by the astcenc tool ----

struct image_case {
  footprint fp;
  bool srgb;
};

class AstcEncodedImage : public ::testing::TestWithParam<image_case> {};

TEST_P(AstcEncodedImage, MatchesReferenceDecoder) {
  const auto [fp, srgb] = GetParam();
  // Not a multiple of any footprint: every image has clipped edge blocks.
  const uint32_t w = 101, h = 77;
  const auto src = astc_synth_image(w, h, fp.w * 16 + fp.h);
  const temp_dir tmp;
  const std::string &dir = tmp.path;
  ASSERT_FALSE(dir.empty());
  const std::string tga = dir + "/in.tga", astc = dir + "/out.astc";
  write_tga(tga, w, h, src);
  const std::string size = std::to_string(fp.w) + "x" + std::to_string(fp.h);
  ASSERT_EQ(run({"/usr/bin/astcenc", srgb ? "-cs" : "-cl", tga, astc, size, "-thorough", "-silent", "-j", "1"}), 0);
  astc_file file;
  ASSERT_TRUE(read_astc(astc, &file));
  ASSERT_EQ(file.bw, fp.w);
  ASSERT_EQ(file.bh, fp.h);
  ASSERT_EQ(file.w, w);
  ASSERT_EQ(file.h, h);

  astc_ref ref(fp.w, fp.h, srgb);
  ASSERT_TRUE(ref.ok());
  std::vector<uint8_t> want(size_t(w) * h * 4), got(size_t(w) * h * 4, 0x5A);
  ASSERT_TRUE(ref.decode(file.blocks.data(), w, h, want.data()));
  astc_decode_ldr(file.blocks.data(), file.blocks.size(), w, h, fp.w, fp.h, srgb, got.data());

  int bad = 0;
  for (uint32_t y = 0; y < h && bad < 5; ++y)
    for (uint32_t x = 0; x < w && bad < 5; ++x) {
      const size_t i = (size_t(y) * w + x) * 4;
      if (!texel_close(&got[i], &want[i], srgb)) {
        const uint32_t bpr = (w + fp.w - 1) / fp.w;
        const uint8_t *blk = &file.blocks[(size_t(y / fp.h) * bpr + x / fp.w) * 16];
        ADD_FAILURE() << "texel (" << x << "," << y << ") ours " << int(got[i]) << "," << int(got[i + 1]) << ","
                      << int(got[i + 2]) << "," << int(got[i + 3]) << " astcenc " << int(want[i]) << ","
                      << int(want[i + 1]) << "," << int(want[i + 2]) << "," << int(want[i + 3]) << " block "
                      << hex(blk);
        ++bad;
      }
    }

  // The picture survives the round trip: a decoder that flipped, shifted or
  // mixed up channels would be far off the source.
  double err = 0;
  for (size_t i = 0; i < src.size(); ++i) err += std::abs(int(src[i]) - int(got[i]));
  EXPECT_LT(err / double(src.size()), 20.0);

  // What the encoder used, so that a reader sees what the case covered.
  uint32_t parts[5] = {}, dual = 0, constant = 0;
  for (size_t o = 0; o < file.blocks.size(); o += 16) {
    const astcenc_block_info bi = ref.info(&file.blocks[o]);
    EXPECT_FALSE(bi.is_error_block);
    if (bi.is_constant_block)
      ++constant;
    else
      ++parts[bi.partition_count], dual += bi.is_dual_plane_block;
  }
  printf("%ux%u %s: blocks by partitions 1:%u 2:%u 3:%u 4:%u, dual plane %u, constant %u\n", fp.w, fp.h,
         srgb ? "sRGB" : "UNORM", parts[1], parts[2], parts[3], parts[4], dual, constant);
}

std::vector<image_case> all_image_cases() {
  std::vector<image_case> v;
  for (const auto &fp : k_standard)
    for (bool srgb : {false, true}) v.push_back({fp, srgb});
  return v;
}

std::string image_case_name(const ::testing::TestParamInfo<image_case> &i) {
  return std::to_string(i.param.fp.w) + "x" + std::to_string(i.param.fp.h) + (i.param.srgb ? "_srgb" : "_unorm");
}

INSTANTIATE_TEST_SUITE_P(Footprints, AstcEncodedImage, ::testing::ValuesIn(all_image_cases()), image_case_name);

// ---- random blocks ----

// Block modes that astcenc accepts for this footprint in a one-partition,
// luminance block with everything else zero: a pool that makes random blocks
// decodable more often than uniform noise does.
std::vector<uint32_t> usable_modes(astc_ref &ref) {
  std::vector<uint32_t> v;
  for (uint32_t m = 0; m < 2048; ++m) {
    block_bits k;
    k.put(0, 11, m);
    if (!ref.info(k.b).is_error_block) v.push_back(m);
  }
  return v;
}

class AstcRandomBlocks : public ::testing::TestWithParam<image_case> {};

TEST_P(AstcRandomBlocks, AgreeWithReferenceDecoder) {
  const auto [fp, srgb] = GetParam();
  astc_ref ref(fp.w, fp.h, srgb);
  ASSERT_TRUE(ref.ok());
  const auto modes = usable_modes(ref);
  ASSERT_FALSE(modes.empty());
  std::mt19937_64 rng(fp.w * 131 + fp.h * 7 + srgb);
  const uint32_t texels = fp.w * fp.h;
  std::vector<uint8_t> want(texels * 4), got;
  uint32_t decoded = 0, errors = 0, hdr_parts = 0, bad = 0;
  for (int n = 0; n < 20000 && bad < 5; ++n) {
    block_bits k;
    const uint64_t r0 = rng(), r1 = rng();
    memcpy(k.b, &r0, 8);
    memcpy(k.b + 8, &r1, 8);
    switch (n % 4) {
      case 0:  // uniform noise
        break;
      case 1:  // a void-extent block, sometimes with all-ones extents
        k.b[0] = 0xFC;
        k.b[1] = uint8_t((k.b[1] & 0xFE) | 1);
        if (n % 8 == 1) k.put(12, 52, ~uint64_t(0));
        break;
      default: {  // a usable block mode under random fields
        const uint32_t m = modes[rng() % modes.size()];
        k.b[0] = uint8_t(m);
        k.b[1] = uint8_t((k.b[1] & 0xF8) | (m >> 8));
        break;
      }
    }
    const astcenc_block_info bi = ref.info(k.b);
    ASSERT_TRUE(ref.decode(k.b, fp.w, fp.h, want.data()));
    int ret = -1;
    got = decode_one(k.b, fp.w, fp.h, srgb, &ret);
    const bool want_error = bi.is_error_block || is_hdr_void_extent(k.b);
    if (bool(ret) == want_error) {
      ADD_FAILURE() << "block " << hex(k.b) << ": ours " << (ret ? "decoded" : "error") << ", astcenc "
                    << (bi.is_error_block ? "error" : "decoded") << (is_hdr_void_extent(k.b) ? " (HDR void extent)" : "");
      ++bad;
      continue;
    }
    if (!ret) {
      ++errors;
      EXPECT_TRUE(all_texels(got, k_magenta)) << hex(k.b);
      continue;
    }
    ++decoded;
    bool counted = false;
    for (uint32_t t = 0; t < texels; ++t) {
      const uint32_t p = bi.is_constant_block ? 0 : bi.partition_assignment[t];
      const uint8_t *o = &got[t * 4];
      if (!bi.is_constant_block && is_hdr_mode(bi.color_endpoint_modes[p])) {
        if (!counted) ++hdr_parts, counted = true;
        if (memcmp(o, k_magenta, 4) != 0) {
          ADD_FAILURE() << "block " << hex(k.b) << " texel " << t << ": HDR partition not in the error colour";
          ++bad;
          break;
        }
        continue;
      }
      if (!texel_close(o, &want[t * 4], srgb)) {
        ADD_FAILURE() << "block " << hex(k.b) << " texel " << t << " ours " << int(o[0]) << "," << int(o[1]) << ","
                      << int(o[2]) << "," << int(o[3]) << " astcenc " << int(want[t * 4]) << ","
                      << int(want[t * 4 + 1]) << "," << int(want[t * 4 + 2]) << "," << int(want[t * 4 + 3]);
        ++bad;
        break;
      }
    }
  }
  printf("%ux%u %s: %u decoded, %u error blocks, %u with an HDR partition\n", fp.w, fp.h, srgb ? "sRGB" : "UNORM",
         decoded, errors, hdr_parts);
  // Both outcomes must have been exercised for the agreement to mean much.
  EXPECT_GT(decoded, 500u);
  EXPECT_GT(errors, 500u);
  EXPECT_GT(hdr_parts, 10u);
}

INSTANTIATE_TEST_SUITE_P(Footprints, AstcRandomBlocks, ::testing::ValuesIn(all_image_cases()), image_case_name);

// ---- partition hash ----

TEST(AstcPartitions, MatchReferenceForEverySeed) {
  for (const auto &fp : k_standard) {
    astc_ref ref(fp.w, fp.h, false);
    ASSERT_TRUE(ref.ok());
    // A mode with few weight bits leaves room for four luminance pairs.
    uint32_t mode = 2048;
    for (uint32_t m = 0; m < 2048 && mode == 2048; ++m) {
      block_bits k;
      k.put(0, 11, m);
      k.put(11, 2, 3);
      if (!ref.info(k.b).is_error_block) mode = m;
    }
    ASSERT_LT(mode, 2048u) << fp.w << "x" << fp.h;
    for (uint32_t count = 2; count <= 4; ++count)
      for (uint32_t seed = 0; seed < 1024; ++seed) {
        block_bits k;
        k.put(0, 11, mode);
        k.put(11, 2, count - 1);
        k.put(13, 10, seed);
        const astcenc_block_info bi = ref.info(k.b);
        ASSERT_FALSE(bi.is_error_block);
        ASSERT_EQ(bi.partition_count, count);
        part_state ps;
        part_init(&ps, seed, count, fp.w * fp.h);
        for (uint32_t y = 0; y < fp.h; ++y)
          for (uint32_t x = 0; x < fp.w; ++x)
            ASSERT_EQ(part_of(&ps, x, y), bi.partition_assignment[y * fp.w + x])
                << fp.w << "x" << fp.h << " seed " << seed << " count " << count << " texel " << x << "," << y;
      }
  }
}

TEST(AstcPartitions, OnePartitionIsAlwaysZero) {
  part_state ps;
  part_init(&ps, 0x2AB, 1, 36);
  for (uint32_t y = 0; y < 12; ++y)
    for (uint32_t x = 0; x < 12; ++x) EXPECT_EQ(part_of(&ps, x, y), 0u);
}

// ---- integer sequence decoding and tables ----

TEST(AstcIse, TritAndQuintPacksCoverEveryDigitCombination) {
  // With no plain bits a pack is just its 8-bit (trit) or 7-bit (quint) code:
  // 256 codes name all 243 trit quintuples, 128 codes all 125 quint triples.
  struct {
    uint32_t range, values, codes, combos, max_digit;
  } packs[] = {{1, 5, 256, 243, 2}, {3, 3, 128, 125, 4}};
  for (const auto &pk : packs) {
    std::set<std::vector<uint8_t>> seen;
    for (uint32_t code = 0; code < pk.codes; ++code) {
      uint8_t field[16] = {uint8_t(code)};
      std::vector<uint8_t> out(pk.values);
      ise_decode(field, 0, pk.values, pk.range, out.data());
      for (uint8_t d : out) ASSERT_LE(d, pk.max_digit) << "code " << code;
      seen.insert(out);
    }
    EXPECT_EQ(seen.size(), pk.combos) << "range " << pk.range;
  }
}

TEST(AstcIse, PacksInterleaveWithPlainBitsAndStopAtTheirEnd) {
  // Range 4 (6 levels): one plain bit and one trit per value. Values
  // m0 T0T1 m1 T2T3 m2 T4 m3 T5T6 m4 T7 with all T bits zero and all m bits
  // set decode to five 1s (trit 0); the following bits must not leak in.
  block_bits k;
  const uint32_t m_pos[5] = {0, 3, 6, 8, 11};
  for (uint32_t p : m_pos) k.put(40 + p, 1, 1);
  k.put(40 + 13, 20, 0xFFFFF);  // past the 13-bit sequence
  uint8_t out[6];
  memset(out, 0xEE, sizeof out);
  ise_decode(k.b, 40, 5, 4, out);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(out[i], 1) << i;
  EXPECT_EQ(out[5], 0xEE);

  // A partial pack (2 of 5 values) reads only its own 2n + 4 bits.
  uint8_t two[3] = {0xEE, 0xEE, 0xEE};
  block_bits j;
  j.put(0, 1, 1);
  j.put(3, 1, 1);
  j.put(6, 30, 0x3FFFFFFF);
  EXPECT_EQ(ise_bits(2, 4), 6u);
  ise_decode(j.b, 0, 2, 4, two);
  EXPECT_EQ(two[0], 1);
  EXPECT_EQ(two[1], 1);
  EXPECT_EQ(two[2], 0xEE);

  // Sequences running past bit 127 read zeros there.
  block_bits top;
  top.put(120, 8, 0xFF);
  uint8_t hi[4];
  ise_decode(top.b, 120, 4, 8, hi);  // 4-bit values
  EXPECT_EQ(hi[0], 0xF);
  EXPECT_EQ(hi[1], 0xF);
  EXPECT_EQ(hi[2], 0);
  EXPECT_EQ(hi[3], 0);
}

TEST(AstcTables, UnquantisationKnownValues) {
  // Values in sequence order (D * 2^n + m), as the format's tables give them.
  struct {
    bool weight;
    uint32_t range;
    std::vector<uint8_t> want;
  } cases[] = {
      {true, 0, {0, 64}},
      {true, 1, {0, 32, 64}},
      {true, 3, {0, 16, 32, 48, 64}},
      {true, 4, {0, 64, 12, 52, 25, 39}},
      {true, 5, {0, 9, 18, 27, 37, 46, 55, 64}},
      {false, 4, {0, 255, 51, 204, 102, 153}},
      {false, 5, {0, 36, 73, 109, 146, 182, 219, 255}},
  };
  for (const auto &c : cases) {
    for (size_t v = 0; v < c.want.size(); ++v) {
      const uint8_t got = c.weight ? wunq_data[wunq_off[c.range] + v] : cunq_data[cunq_off[c.range] + v];
      EXPECT_EQ(got, c.want[v]) << (c.weight ? "weight" : "colour") << " range " << c.range << " value " << v;
    }
  }
  // Every range spans the full scale with distinct levels.
  for (uint32_t r = 0; r < ASTC_RANGES; ++r) {
    const uint32_t levels = (1u << q_bits[r][0]) * (q_bits[r][1] ? 3 : 1) * (q_bits[r][2] ? 5 : 1);
    std::set<int> cs(cunq_data.begin() + cunq_off[r], cunq_data.begin() + cunq_off[r] + levels);
    EXPECT_EQ(cs.size(), levels) << "colour range " << r;
    EXPECT_EQ(*cs.begin(), 0);
    EXPECT_EQ(*cs.rbegin(), 255);
    if (r < 12) {
      std::set<int> ws(wunq_data.begin() + wunq_off[r], wunq_data.begin() + wunq_off[r] + levels);
      EXPECT_EQ(ws.size(), levels) << "weight range " << r;
      EXPECT_EQ(*ws.rbegin(), 64);
    }
  }
}

// ---- hand-made edge cases ----

TEST(AstcBlocks, VoidExtent) {
  const uint16_t colour[4] = {0x1234, 0x5678, 0x9ABC, 0xDEF0};
  const uint8_t want[4] = {0x12, 0x56, 0x9A, 0xDE};
  struct {
    const char *what;
    uint32_t flags3, s0, s1, t0, t1;
    bool decodes;
  } cases[] = {
      {"all-ones extents", 6, 0x1FFF, 0x1FFF, 0x1FFF, 0x1FFF, true},
      {"proper extents", 6, 0x0010, 0x0200, 0x0000, 0x1FFE, true},
      {"empty S extent", 6, 0x0200, 0x0200, 0x0000, 0x1FFE, false},
      {"reversed T extent", 6, 0x0000, 0x0200, 0x0300, 0x0100, false},
      {"HDR", 7, 0x1FFF, 0x1FFF, 0x1FFF, 0x1FFF, false},
      {"reserved bit 10 clear", 4, 0x1FFF, 0x1FFF, 0x1FFF, 0x1FFF, false},
      {"reserved bit 11 clear", 2, 0x1FFF, 0x1FFF, 0x1FFF, 0x1FFF, false},
  };
  const footprint fps[] = {{4, 4}, {12, 12}, {7, 9}, {4, 12}, {11, 5}};
  for (const auto &c : cases) {
    const block_bits k = void_extent(c.flags3, c.s0, c.s1, c.t0, c.t1, colour);
    for (const auto &fp : fps)
      for (bool srgb : {false, true}) {
        int ret = -1;
        const auto px = decode_one(k.b, fp.w, fp.h, srgb, &ret);
        EXPECT_EQ(ret, c.decodes ? 1 : 0) << c.what;
        EXPECT_TRUE(all_texels(px, c.decodes ? want : k_magenta)) << c.what << " at " << fp.w << "x" << fp.h;
      }
  }
  // astcenc agrees on which of these decode, except for the HDR one, which
  // it decodes in the LDR profile as well.
  for (const auto &c : cases) {
    const block_bits k = void_extent(c.flags3, c.s0, c.s1, c.t0, c.t1, colour);
    astc_ref ref(6, 6, false);
    EXPECT_EQ(!ref.info(k.b).is_error_block, c.decodes || c.flags3 == 7) << c.what;
  }
}

TEST(AstcBlocks, EqualEndpointsGiveTheEndpointBytes) {
  const uint8_t colours[][4] = {{0, 0, 0, 0}, {255, 255, 255, 255}, {1, 128, 254, 77}, {200, 3, 90, 255}};
  std::mt19937 rng(7);
  for (const auto &c : colours) {
    std::vector<uint8_t> w(16);
    for (auto &x : w) x = uint8_t(rng() & 3);
    // RGBA direct: (r0, r1, g0, g1, b0, b1, a0, a1).
    const block_bits k = hand_block(k_mode_4x4_q4, 12, {c[0], c[0], c[1], c[1], c[2], c[2], c[3], c[3]}, w, 2);
    astc_ref ref(4, 4, false);
    const astcenc_block_info bi = ref.info(k.b);
    ASSERT_FALSE(bi.is_error_block);
    ASSERT_EQ(bi.color_level_count, 256u);
    ASSERT_EQ(bi.weight_level_count, 4u);
    for (const footprint fp : {footprint{4, 4}, footprint{9, 7}, footprint{12, 4}, footprint{5, 11}})
      for (bool srgb : {false, true}) {
        int ret = -1;
        const auto px = decode_one(k.b, fp.w, fp.h, srgb, &ret);
        EXPECT_EQ(ret, 1);
        EXPECT_TRUE(all_texels(px, c)) << int(c[0]) << "," << int(c[1]) << " at " << fp.w << "x" << fp.h
                                       << (srgb ? " sRGB" : "");
      }
  }
}

TEST(AstcBlocks, NonStandardFootprintsInterpolateAcrossTheBlock) {
  // Luminance 0 to 255 with a 4 x 4 grid ramping 0..3 from left to right: the
  // first column is endpoint 0, the last endpoint 1, and values never fall
  // along a row, whatever the footprint.
  std::vector<uint8_t> w(16);
  for (uint32_t i = 0; i < 16; ++i) w[i] = uint8_t(i % 4);
  const block_bits k = hand_block(k_mode_4x4_q4, 0, {0, 255}, w, 2);
  for (uint32_t bw = 4; bw <= 12; ++bw)
    for (uint32_t bh = 4; bh <= 12; ++bh) {
      int ret = -1;
      const auto px = decode_one(k.b, bw, bh, false, &ret);
      ASSERT_EQ(ret, 1);
      for (uint32_t y = 0; y < bh; ++y) {
        const uint8_t *row = &px[y * bw * 4];
        EXPECT_EQ(row[0], 0) << bw << "x" << bh;
        EXPECT_EQ(row[(bw - 1) * 4], 255) << bw << "x" << bh;
        for (uint32_t x = 1; x < bw; ++x) EXPECT_LE(row[(x - 1) * 4], row[x * 4]) << bw << "x" << bh;
        for (uint32_t x = 0; x < bw; ++x) {
          EXPECT_EQ(row[x * 4], row[x * 4 + 1]);
          EXPECT_EQ(row[x * 4 + 3], 255);
        }
      }
    }
}

TEST(AstcBlocks, WeightGridMustFitTheFootprint) {
  // A 6 x 10 grid of one-bit weights.
  std::vector<uint8_t> w(60);
  for (uint32_t i = 0; i < 60; ++i) w[i] = uint8_t(i & 1);
  const block_bits k = hand_block(k_mode_6x10_q2, 0, {10, 240}, w, 1);
  astc_ref ref(10, 10, false);
  const astcenc_block_info bi = ref.info(k.b);
  ASSERT_FALSE(bi.is_error_block);
  ASSERT_EQ(bi.weight_x, 6u);
  ASSERT_EQ(bi.weight_y, 10u);
  struct {
    uint32_t bw, bh;
    int ret;
  } cases[] = {{6, 10, 1}, {7, 10, 1}, {12, 12, 1}, {7, 9, 0}, {5, 10, 0}, {5, 12, 0}, {6, 6, 0}};
  for (const auto &c : cases) {
    int ret = -1;
    const auto px = decode_one(k.b, c.bw, c.bh, false, &ret);
    EXPECT_EQ(ret, c.ret) << c.bw << "x" << c.bh;
    if (!c.ret) EXPECT_TRUE(all_texels(px, k_magenta));
  }
  // On its own footprint the grid is the texels: alternating columns.
  int ret = -1;
  const auto px = decode_one(k.b, 6, 10, false, &ret);
  for (uint32_t i = 0; i < 60; ++i) EXPECT_EQ(px[i * 4], (i & 1) ? 240 : 10) << i;
}

TEST(AstcBlocks, HdrEndpointModeColoursOnlyItsPartition) {
  // A two-partition block with one LDR and one HDR endpoint mode, found by
  // filling the fields below a fixed header with random bits until astcenc
  // reads such a block.
  for (const footprint fp : {footprint{6, 6}, footprint{8, 8}, footprint{4, 4}}) {
    astc_ref ref(fp.w, fp.h, false);
    std::mt19937_64 rng(fp.w);
    const auto modes = usable_modes(ref);
    bool found = false;
    for (int n = 0; n < 200000 && !found; ++n) {
      block_bits k;
      const uint64_t r0 = rng(), r1 = rng();
      memcpy(k.b, &r0, 8);
      memcpy(k.b + 8, &r1, 8);
      const uint32_t m = modes[rng() % modes.size()];
      k.b[0] = uint8_t(m);
      k.b[1] = uint8_t((k.b[1] & 0xE0) | (m >> 8) | 1 << 3);  // two partitions
      const astcenc_block_info bi = ref.info(k.b);
      if (bi.is_error_block || bi.partition_count != 2) continue;
      const bool h0 = is_hdr_mode(bi.color_endpoint_modes[0]), h1 = is_hdr_mode(bi.color_endpoint_modes[1]);
      if (h0 == h1) continue;
      uint32_t in_hdr = 0;
      for (uint32_t t = 0; t < fp.w * fp.h; ++t) in_hdr += bi.partition_assignment[t] == (h0 ? 0 : 1);
      if (in_hdr == 0 || in_hdr == fp.w * fp.h) continue;
      found = true;
      std::vector<uint8_t> want(fp.w * fp.h * 4);
      ASSERT_TRUE(ref.decode(k.b, fp.w, fp.h, want.data()));
      int ret = -1;
      const auto px = decode_one(k.b, fp.w, fp.h, false, &ret);
      EXPECT_EQ(ret, 1) << "an HDR partition does not make the block an error";
      for (uint32_t t = 0; t < fp.w * fp.h; ++t) {
        if (bi.partition_assignment[t] == (h0 ? 0 : 1))
          EXPECT_EQ(memcmp(&px[t * 4], k_magenta, 4), 0) << "texel " << t << " block " << hex(k.b);
        else
          EXPECT_TRUE(texel_close(&px[t * 4], &want[t * 4], false)) << "texel " << t << " block " << hex(k.b);
      }
    }
    EXPECT_TRUE(found) << fp.w << "x" << fp.h;
  }
}

TEST(AstcBlocks, FootprintsOutsideFourToTwelveWriteNothing) {
  const uint16_t colour[4] = {0x1234, 0x5678, 0x9ABC, 0xDEF0};
  const block_bits k = void_extent(6, 0x1FFF, 0x1FFF, 0x1FFF, 0x1FFF, colour);
  const footprint bad[] = {{3, 4}, {4, 3}, {13, 12}, {12, 13}, {0, 0}, {2, 2}};
  for (const auto &fp : bad) {
    std::vector<uint8_t> out(16 * 16 * 4, 0x77);
    EXPECT_EQ(astc_decode_block(k.b, fp.w, fp.h, false, out.data()), 0);
    EXPECT_FALSE(astc_decode_ldr(k.b, 16, fp.w, fp.h, fp.w, fp.h, false, out.data()));
    for (uint8_t v : out) ASSERT_EQ(v, 0x77) << fp.w << "x" << fp.h;
  }
  // A zero width or height writes nothing either.
  std::vector<uint8_t> out(64, 0x77);
  EXPECT_TRUE(astc_decode_ldr(k.b, 16, 0, 4, 4, 4, false, out.data()));
  EXPECT_TRUE(astc_decode_ldr(k.b, 16, 4, 0, 4, 4, false, out.data()));
  for (uint8_t v : out) ASSERT_EQ(v, 0x77);
}

// The source must hold every block of the image: a 20 x 10 image at 6 x 6
// is 4 x 2 blocks, and 127 bytes are refused without a byte written.
TEST(AstcBlocks, ShortSourcesAreRefused) {
  const uint16_t colour[4] = {0x1234, 0x5678, 0x9ABC, 0xDEF0};
  const block_bits k = void_extent(6, 0x1FFF, 0x1FFF, 0x1FFF, 0x1FFF, colour);
  std::vector<uint8_t> blocks;
  for (int i = 0; i < 8; i++) blocks.insert(blocks.end(), k.b, k.b + 16);
  std::vector<uint8_t> out(20 * 10 * 4, 0x77);
  EXPECT_FALSE(astc_decode_ldr(blocks.data(), 127, 20, 10, 6, 6, false, out.data()));
  EXPECT_EQ(out, std::vector<uint8_t>(out.size(), 0x77));
  EXPECT_TRUE(astc_decode_ldr(blocks.data(), 128, 20, 10, 6, 6, false, out.data()));
  EXPECT_NE(out, std::vector<uint8_t>(out.size(), 0x77));
}

// ---- whole images ----

// Blocks for whole-image checks, valid at every footprint: a third textured
// (a 4 x 4 grid of random weights between random RGBA endpoints), a third
// void extents of random colour, a third random bits (mostly error blocks).
std::vector<uint8_t> random_blocks(size_t count, uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> v(count * 16);
  for (size_t i = 0; i < count; ++i) {
    uint8_t *b = &v[i * 16];
    const uint64_t r0 = rng(), r1 = rng();
    memcpy(b, &r0, 8);
    memcpy(b + 8, &r1, 8);
    if (i % 3 == 0) {
      std::vector<uint8_t> c(8), w(16);
      for (auto &x : c) x = uint8_t(rng());
      for (auto &x : w) x = uint8_t(rng() & 3);
      memcpy(b, hand_block(k_mode_4x4_q4, 12, c, w, 2).b, 16);
    } else if (i % 3 == 1) {
      // LDR void extent with all-ones extents; the colour stays random.
      b[0] = 0xFC;
      b[1] = 0xFD;
      for (int k = 2; k < 8; ++k) b[k] = 0xFF;
    }
  }
  return v;
}

// Each texel of an image equals the texel of its block decoded on its own.
void check_image_against_blocks(const std::vector<uint8_t> &blocks, uint32_t w, uint32_t h, uint32_t bw,
                                uint32_t bh, bool srgb) {
  const size_t bytes = size_t(w) * h * 4;
  std::vector<uint8_t> a(bytes + 64, 0x11), b(bytes + 64, 0xEE);
  ASSERT_TRUE(astc_decode_ldr(blocks.data(), blocks.size(), w, h, bw, bh, srgb, a.data() + 32));
  ASSERT_TRUE(astc_decode_ldr(blocks.data(), blocks.size(), w, h, bw, bh, srgb, b.data() + 32));
  for (int i = 0; i < 32; ++i) {
    ASSERT_EQ(a[i], 0x11) << "wrote before the image";
    ASSERT_EQ(a[bytes + 32 + i], 0x11) << "wrote after the image " << w << "x" << h;
    ASSERT_EQ(b[bytes + 32 + i], 0xEE);
  }
  // Two different fills give the same image: every byte was written.
  ASSERT_EQ(memcmp(a.data() + 32, b.data() + 32, bytes), 0) << w << "x" << h << " left bytes unwritten";
  const uint32_t bpr = (w + bw - 1) / bw;
  std::vector<uint8_t> one(bw * bh * 4);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      astc_decode_block(&blocks[(size_t(y / bh) * bpr + x / bw) * 16], bw, bh, srgb, one.data());
      ASSERT_EQ(memcmp(&a[32 + (size_t(y) * w + x) * 4], &one[((y % bh) * bw + x % bw) * 4], 4), 0)
          << w << "x" << h << " texel " << x << "," << y;
    }
}

TEST(AstcImages, TwentyByTenAtSixBySixWritesExactlyItsTexels) {
  // 4 x 2 blocks, in a buffer of exactly that size so that AddressSanitizer
  // sees any read past them.
  auto blocks = random_blocks(8, 20);
  blocks.shrink_to_fit();
  check_image_against_blocks(blocks, 20, 10, 6, 6, false);
  // And against astcenc.
  std::vector<uint8_t> want(800), got(800);
  astc_ref ref(6, 6, true);
  ASSERT_TRUE(ref.decode(blocks.data(), 20, 10, want.data()));
  ASSERT_TRUE(astc_decode_ldr(blocks.data(), blocks.size(), 20, 10, 6, 6, true, got.data()));
  for (size_t t = 0; t < 200; ++t) {
    const astcenc_block_info bi = ref.info(&blocks[((t / 20) / 6 * 4 + (t % 20) / 6) * 16]);
    if (bi.is_error_block || (!bi.is_constant_block && bi.is_hdr_block)) continue;
    EXPECT_TRUE(texel_close(&got[t * 4], &want[t * 4], true)) << t;
  }
}

TEST(AstcImages, OneBlockWideAndNeighbouringWidths) {
  const footprint fps[] = {{4, 4}, {6, 5}, {8, 6}, {12, 12}, {7, 9}, {5, 11}};
  for (const auto &fp : fps)
    for (uint32_t w : {fp.w - 1, fp.w, fp.w + 1})
      for (uint32_t h : {fp.h - 1, fp.h, fp.h + 1, 3 * fp.h, 3 * fp.h + 2}) {
        const size_t count = size_t((w + fp.w - 1) / fp.w) * ((h + fp.h - 1) / fp.h);
        auto blocks = random_blocks(count, w * 100 + h);
        blocks.shrink_to_fit();
        for (bool srgb : {false, true}) check_image_against_blocks(blocks, w, h, fp.w, fp.h, srgb);
      }
}

TEST(AstcImages, LargerImageMatchesReferenceAtEveryFootprint) {
  // An encoded picture decoded whole, against astcenc, at sizes that end in
  // a partial block and at exact multiples.
  for (const auto &fp : k_standard) {
    for (const auto &[w, h] : {std::pair<uint32_t, uint32_t>{fp.w * 5, fp.h * 3}, {fp.w * 5 + 3, fp.h * 3 + 1}}) {
      const auto src = astc_synth_image(w, h, w + h);
      astc_ref enc(fp.w, fp.h, false, 1, ASTCENC_PRE_FASTEST);
      ASSERT_TRUE(enc.ok());
      const auto blocks = enc.compress(src.data(), w, h, 1);
      ASSERT_FALSE(blocks.empty());
      std::vector<uint8_t> want(size_t(w) * h * 4), got(size_t(w) * h * 4);
      ASSERT_TRUE(enc.decode(blocks.data(), w, h, want.data()));
      ASSERT_TRUE(astc_decode_ldr(blocks.data(), blocks.size(), w, h, fp.w, fp.h, false, got.data()));
      for (size_t t = 0; t < size_t(w) * h; ++t)
        ASSERT_TRUE(texel_close(&got[t * 4], &want[t * 4], false)) << fp.w << "x" << fp.h << " texel " << t;
    }
  }
}

}  // namespace
