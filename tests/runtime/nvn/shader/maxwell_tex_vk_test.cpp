// Texture and surface instructions on lavapipe: real textures sampled at
// texel centres with nearest filtering, texel fetches with offsets, depth
// compares, array layers past the last, cube faces by the major axis,
// integer textures through the key's masks, half-packed results against the
// CPU's F16C, and surface stores read back from the storage image. Every
// descriptor a program declares is bound at the binding the map gives it,
// and the validation layer checks its type against the shader.
#include <gtest/gtest.h>
#include <immintrin.h>

#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "maxwell_asm.h"
#include "nvn/shader/maxwell_emit.h"
#include "support/shader_kit.h"

namespace {

using namespace mxa;

uint32_t bits(float f) {
  uint32_t u;
  memcpy(&u, &f, 4);
  return u;
}

__attribute__((target("f16c"))) uint32_t f16c_half(float f) { return _cvtss_sh(f, _MM_FROUND_TO_NEAREST_INT); }

// Texels as bytes.
template <typename T>
std::vector<uint8_t> texels(const std::vector<T> &v) {
  std::vector<uint8_t> out(v.size() * sizeof(T));
  memcpy(out.data(), v.data(), out.size());
  return out;
}

// An RGBA32F texture of w x h texels and `layers` layers; texel (x, y) of
// layer l holds f(x, y, l).
template <typename F>
shk_texture rgba32f(uint32_t w, uint32_t h, uint32_t layers, F f) {
  shk_texture t;
  t.format = VK_FORMAT_R32G32B32A32_SFLOAT;
  t.width = w;
  t.height = h;
  t.layers = layers;
  std::vector<float> v;
  for (uint32_t l = 0; l < layers; l++)
    for (uint32_t y = 0; y < h; y++)
      for (uint32_t x = 0; x < w; x++) {
        const std::array<float, 4> c = f(x, y, l);
        v.insert(v.end(), c.begin(), c.end());
      }
  t.texels = texels(v);
  return t;
}

// A program: register loads and texture words in order, then EXIT.
struct lookup_program {
  mx_program p;
  lookup_program &load(unsigned r, uint32_t v) {
    p.add(mov32i(r, v));
    return *this;
  }
  lookup_program &loadf(unsigned r, float v) { return load(r, bits(v)); }
  lookup_program &word(uint64_t w) {
    p.add_word(w | guard(7));
    return *this;
  }
  lookup_program &add(form f) {
    p.add(std::move(f));
    return *this;
  }
  std::vector<uint8_t> bytes(int stage) {
    p.add(exit_()).add(self_branch());
    const std::vector<uint64_t> w = p.words();
    const size_t start = stage == MAXWELL_STAGE_CS ? 0 : 128;
    std::vector<uint8_t> out(start + w.size() * 8, 0);
    if (stage == MAXWELL_STAGE_FS) out[120] = 0xF;  // colour target 0 takes r0..r3
    memcpy(out.data() + start, w.data(), w.size() * 8);
    return out;
  }
};

struct owned {
  maxwell_result *r;
  explicit owned(maxwell_result *res) : r(res) {}
  ~owned() { maxwell_free(r); }
};

class TexturesOnLavapipe : public vkh_test {
 protected:
  // Runs the program as one compute invocation; the captured registers.
  std::vector<uint32_t> compute(lookup_program &lp, const std::map<int, shk_texture> &textures,
                                const std::vector<int> &regs, const shader_key *key = nullptr) {
    const std::vector<uint8_t> b = lp.bytes(MAXWELL_STAGE_CS);
    owned r(maxwell_translate(b.data(), uint32_t(b.size()), MAXWELL_STAGE_CS, key));
    EXPECT_NE(r.r->glsl, nullptr) << r.r->error;
    if (!r.r->glsl) return {};
    shk_compute c;
    c.cs.result = r.r;
    c.cs.key = key;
    c.cs.textures = textures;
    c.capture = regs;
    std::string error;
    EXPECT_TRUE(shk_run_compute(vk, c, error)) << error;
    return c.captured;
  }

  // Runs the program as the fragment stage of a full-screen draw; the
  // colour of the first pixel (r0..r3).
  std::vector<uint32_t> fragment(lookup_program &lp, const std::map<int, shk_texture> &textures,
                                 const shader_key *key = nullptr) {
    const std::vector<uint8_t> b = lp.bytes(MAXWELL_STAGE_FS);
    owned r(maxwell_translate(b.data(), uint32_t(b.size()), MAXWELL_STAGE_FS, key));
    EXPECT_NE(r.r->glsl, nullptr) << r.r->error;
    if (!r.r->glsl) return {};
    shk_graphics g;
    g.fs.result = r.r;
    g.fs.key = key;
    g.fs.textures = textures;
    std::string error;
    EXPECT_TRUE(shk_run_graphics(vk, g, error)) << error;
    if (g.targets[0].size() < 4) return {};
    return {g.targets[0].begin(), g.targets[0].begin() + 4};
  }
};

std::array<float, 4> grid_texel(uint32_t x, uint32_t y, uint32_t) {
  return {float(x) + 0.25f, float(y) + 0.5f, float(16 * y + x), -1.0f};
}

std::vector<int> regs_from(int first, int n) {
  std::vector<int> out;
  for (int k = 0; k < n; k++) out.push_back(first + k);
  return out;
}

TEST_F(TexturesOnLavapipe, TexelCentresWithNearestFiltering) {
  const shk_texture tex = rgba32f(4, 4, 1, grid_texel);
  const uint32_t at[4][2] = {{0, 0}, {3, 0}, {1, 2}, {3, 3}};
  lookup_program lp;
  for (int k = 0; k < 4; k++) {
    lp.loadf(0, (float(at[k][0]) + 0.5f) / 4).loadf(2, (float(at[k][1]) + 0.5f) / 4);
    // TEXS 2D, level 0: all four components into r8+4k, r9+4k and r10+4k, r11+4k.
    lp.word(texs_word(false, 2, 0, 0, 2, 8 + 4 * k, 10 + 4 * k, 4, true));
  }
  const std::vector<uint32_t> got = compute(lp, {{0, tex}}, regs_from(8, 16));
  ASSERT_EQ(got.size(), 16u);
  for (int k = 0; k < 4; k++) {
    const std::array<float, 4> want = grid_texel(at[k][0], at[k][1], 0);
    for (int c = 0; c < 4; c++) EXPECT_EQ(got[4 * k + c], bits(want[c])) << "lookup " << k << " component " << c;
  }
  // The implicit level of a fragment program.
  lookup_program fs;
  fs.loadf(4, 2.5f / 4).loadf(6, 1.5f / 4).word(texs_word(false, 1, 0, 4, 6, 0, 2, 4, true));
  const std::vector<uint32_t> colour = fragment(fs, {{0, tex}});
  ASSERT_EQ(colour.size(), 4u);
  const std::array<float, 4> want = grid_texel(2, 1, 0);
  for (int c = 0; c < 4; c++) EXPECT_EQ(colour[c], bits(want[c])) << "component " << c;
}

TEST_F(TexturesOnLavapipe, TexelFetchesWithOffsets) {
  const shk_texture tex = rgba32f(4, 4, 1, grid_texel);
  struct fetch_case {
    unsigned info;   // 4: offset in Rb; 12: level in Rb, offset in Rb + 1
    uint32_t x, y;
    int dx, dy;
  };
  const fetch_case rows[] = {{4, 2, 1, -1, 2}, {4, 0, 0, 3, 3}, {12, 2, 1, 1, -1}, {12, 3, 2, -2, -1}};
  lookup_program lp;
  int k = 0;
  for (const fetch_case &row : rows) {
    const uint32_t offset = (uint32_t(row.dx) & 15) | (uint32_t(row.dy) & 15) << 4;
    lp.load(0, row.x).load(1, row.y);
    if (row.info == 4)
      lp.load(2, offset);
    else
      lp.load(2, 0).load(3, offset);
    lp.word(texs_word(true, row.info, 0, 0, 2, 8 + 4 * k, 10 + 4 * k, 4, true));
    k++;
  }
  const std::vector<uint32_t> got = compute(lp, {{0, tex}}, regs_from(8, 16));
  ASSERT_EQ(got.size(), 16u);
  k = 0;
  for (const fetch_case &row : rows) {
    const std::array<float, 4> want = grid_texel(uint32_t(int(row.x) + row.dx), uint32_t(int(row.y) + row.dy), 0);
    for (int c = 0; c < 4; c++) EXPECT_EQ(got[4 * k + c], bits(want[c])) << "fetch " << k << " component " << c;
    k++;
  }
}

TEST_F(TexturesOnLavapipe, DepthCompareGivesOneValueInEveryComponent) {
  shk_texture depth;
  depth.format = VK_FORMAT_D32_SFLOAT;
  depth.width = depth.height = 2;
  const std::vector<float> d = {0.2f, 0.4f, 0.6f, 0.8f};
  depth.texels = texels(d);
  struct compare_case {
    uint32_t x, y;
    float ref;
  };
  const compare_case rows[] = {{0, 0, 0.5f}, {1, 0, 0.5f}, {0, 1, 0.5f}, {1, 1, 0.5f}, {1, 0, 0.4f}, {1, 1, 0.9f}};
  lookup_program lp;
  int k = 0;
  for (const compare_case &row : rows) {
    lp.loadf(0, (float(row.x) + 0.5f) / 2).loadf(1, (float(row.y) + 0.5f) / 2).loadf(2, row.ref);
    // TEXS 2D compare at level 0: reference in Rb.
    lp.word(texs_word(false, 6, 0, 0, 2, 8 + 4 * k, 10 + 4 * k, 4, true));
    k++;
  }
  const std::vector<uint32_t> got = compute(lp, {{0, depth}}, regs_from(8, 24));
  ASSERT_EQ(got.size(), 24u);
  k = 0;
  for (const compare_case &row : rows) {
    // The kit's compare sampler passes when the reference is at most the texel.
    const float want = row.ref <= d[row.y * 2 + row.x] ? 1.0f : 0.0f;
    for (int c = 0; c < 4; c++) EXPECT_EQ(got[4 * k + c], bits(want)) << "compare " << k << " component " << c;
    k++;
  }
}

// A one-texel depth texture whose layer (or cube face) l holds depth(l).
template <typename F>
shk_texture depth_layers(uint32_t layers, F depth) {
  shk_texture t;
  t.format = VK_FORMAT_D32_SFLOAT;
  t.layers = layers;
  std::vector<float> d;
  for (uint32_t l = 0; l < layers; l++) d.push_back(depth(l));
  t.texels = texels(d);
  return t;
}

// Compares on array and cube samplers with an explicit level (every stage)
// and with a bias (fragment programs): the layer or face must be the one
// the coordinates name, and the reference must decide the result.
TEST_F(TexturesOnLavapipe, DepthComparesWithALevelOnArrayAndCubeSamplers) {
  auto layer_depth = [](uint32_t l) { return 0.1f + 0.2f * float(l); };  // 0.1, 0.3, 0.5
  const shk_texture array = depth_layers(3, layer_depth);
  auto face_depth = [](uint32_t f) { return 0.05f + 0.075f * float(f); };  // cube array: 12 faces
  const shk_texture cube = depth_layers(6, face_depth);
  const shk_texture cube_array = depth_layers(12, face_depth);
  struct compare_case {
    const char *what;
    unsigned dim;  // TEX dimension; 9: TEXS info 9
    bool array;
    unsigned handle;
    unsigned lod;  // TEX LOD field: 1 level zero, 3 level in Rb
    float layer;   // as an integer register
    float c[3];
    float level, ref;
    float depth;   // of the texel the lookup must reach
  };
  const float dir_nz[3] = {0.2f, -0.3f, -1.0f};  // face 5
  const float dir_px[3] = {1.0f, 0.2f, 0.3f};    // face 0
  const compare_case rows[] = {
      {"2D array, level zero, passes", 1, true, 1, 1, 2, {0.5f, 0.5f, 0}, 0, 0.45f, layer_depth(2)},
      {"2D array, level zero, fails", 1, true, 1, 1, 1, {0.5f, 0.5f, 0}, 0, 0.35f, layer_depth(1)},
      {"2D array, level in Rb", 1, true, 1, 3, 0, {0.5f, 0.5f, 0}, 2.0f, 0.1f, layer_depth(0)},
      {"2D array, TEXS at level zero", 9, true, 1, 1, 1, {0.5f, 0.5f, 0}, 0, 0.25f, layer_depth(1)},
      {"cube, level in Rb, passes", 3, false, 2, 3, 0, {dir_nz[0], dir_nz[1], dir_nz[2]}, 0, 0.42f, face_depth(5)},
      {"cube, level in Rb, fails", 3, false, 2, 3, 0, {dir_px[0], dir_px[1], dir_px[2]}, 1.0f, 0.06f, face_depth(0)},
      {"cube array, level zero", 3, true, 3, 1, 1, {dir_nz[0], dir_nz[1], dir_nz[2]}, 0, 0.87f, face_depth(11)},
      {"cube array, level in Rb", 3, true, 3, 3, 0, {dir_px[0], dir_px[1], dir_px[2]}, 0, 0.06f, face_depth(0)},
  };
  lookup_program lp;
  unsigned d = 20;
  for (const compare_case &row : rows) {
    lp.load(0, uint32_t(row.layer));
    if (row.dim == 9) {
      // TEXS 2D array compare: layer Ra, u Ra + 1, v Rb, reference Rb + 1.
      lp.loadf(1, row.c[0]).loadf(2, row.c[1]).loadf(3, row.ref);
      lp.word(texs_word(false, 9, row.handle, 0, 2, d, 255, 0, true));
    } else {
      const unsigned first = row.array ? 1 : 0, n = row.dim == 3 ? 3 : 2;
      for (unsigned k = 0; k < n; k++) lp.loadf(first + k, row.c[k]);
      if (row.lod == 3) lp.loadf(4, row.level).loadf(5, row.ref);
      else lp.loadf(4, row.ref);
      lp.word(tex_word(row.dim, row.array, row.handle, 0, 4, d, 1, true, false, row.lod));
    }
    d++;
  }
  const std::map<int, shk_texture> textures = {{0, array}, {1, cube}, {2, cube_array}};
  const std::vector<uint32_t> got = compute(lp, textures, regs_from(20, int(d - 20)));
  ASSERT_EQ(got.size(), d - 20);
  for (size_t k = 0; k < got.size(); k++)
    EXPECT_EQ(got[k], bits(rows[k].ref <= rows[k].depth ? 1.0f : 0.0f)) << rows[k].what;

  // Bias forms: r0 from the 2D array (layer 2, 0.5), r1 from the cube array
  // (second cube, face 0: 0.5), r2 from the cube array failing.
  lookup_program fs;
  fs.load(8, 2).loadf(9, 0.5f).loadf(10, 0.5f).loadf(12, 1.0f).loadf(13, 0.45f);
  fs.word(tex_word(1, true, 1, 8, 12, 0, 1, true, false, 2));
  fs.load(8, 1).loadf(9, 1.0f).loadf(10, 0.1f).loadf(11, 0.1f).loadf(13, 0.49f);
  fs.word(tex_word(3, true, 3, 8, 12, 1, 1, true, false, 2));
  fs.loadf(13, 0.55f).word(tex_word(3, true, 3, 8, 12, 2, 1, true, false, 2));
  fs.load(3, 0);
  const std::vector<uint32_t> colour = fragment(fs, {{0, array}, {1, cube_array}});
  ASSERT_EQ(colour.size(), 4u);
  EXPECT_EQ(colour[0], bits(1.0f)) << "2D array with a bias";
  EXPECT_EQ(colour[1], bits(1.0f)) << "cube array with a bias, passing";
  EXPECT_EQ(colour[2], bits(0.0f)) << "cube array with a bias, failing";
}

TEST_F(TexturesOnLavapipe, ArrayLayersPastTheLastReadTheLast) {
  const shk_texture tex = rgba32f(1, 1, 3, [](uint32_t, uint32_t, uint32_t l) {
    return std::array<float, 4>{float(l), 10.0f + float(l), 20.0f + float(l), 30.0f + float(l)};
  });
  const uint32_t layers[] = {0, 2, 3, 7, 0xFFFFFFFFu};
  lookup_program lp;
  int k = 0;
  for (uint32_t layer : layers) {
    // TEXS 2D array at level 0: layer in Ra, coordinates in Ra + 1 and Rb.
    lp.load(0, layer).loadf(1, 0.5f).loadf(2, 0.5f);
    lp.word(texs_word(false, 8, 0, 0, 2, 8 + 4 * k, 10 + 4 * k, 4, true));
    k++;
  }
  // TEX 2D array: layer in Ra, coordinates after it.
  lp.load(4, 5).loadf(5, 0.5f).loadf(6, 0.5f).word(tex_word(1, true, 0, 4, 255, 8 + 4 * k, 15, false, false, 1));
  const std::vector<uint32_t> got = compute(lp, {{0, tex}}, regs_from(8, 24));
  ASSERT_EQ(got.size(), 24u);
  const uint32_t read[] = {0, 2, 2, 2, 2, 2};
  for (k = 0; k < 6; k++)
    for (int c = 0; c < 4; c++)
      EXPECT_EQ(got[4 * k + c], bits(10.0f * float(c) + float(read[k]))) << "lookup " << k << " component " << c;
}

// The face Vulkan's cube-map rule picks: the major axis and its sign.
uint32_t cube_face(float x, float y, float z) {
  const float ax = std::fabs(x), ay = std::fabs(y), az = std::fabs(z);
  if (ax >= ay && ax >= az) return x >= 0 ? 0 : 1;
  if (ay >= az) return y >= 0 ? 2 : 3;
  return z >= 0 ? 4 : 5;
}

TEST_F(TexturesOnLavapipe, CubeFacesByTheMajorAxis) {
  const shk_texture cube = rgba32f(1, 1, 6, [](uint32_t, uint32_t, uint32_t f) {
    return std::array<float, 4>{float(f), float(f) + 0.5f, 100.0f + float(f), 1.0f};
  });
  const float dirs[6][3] = {{1, 0.2f, 0.3f}, {-1, 0.2f, -0.3f}, {0.2f, 1, 0.3f},
                            {-0.2f, -1, 0.3f}, {0.2f, 0.3f, 1}, {0.2f, -0.3f, -1}};
  lookup_program lp;
  for (int k = 0; k < 6; k++) {
    // TEXS cube with a level: direction in Ra, Ra + 1, Rb; level in Rb + 1.
    lp.loadf(0, dirs[k][0]).loadf(1, dirs[k][1]).loadf(2, dirs[k][2]).loadf(3, 0.0f);
    lp.word(texs_word(false, 13, 0, 0, 2, 8 + 4 * k, 10 + 4 * k, 4, true));
  }
  const std::vector<uint32_t> got = compute(lp, {{0, cube}}, regs_from(8, 24));
  ASSERT_EQ(got.size(), 24u);
  for (int k = 0; k < 6; k++) {
    const float f = float(cube_face(dirs[k][0], dirs[k][1], dirs[k][2]));
    EXPECT_EQ(got[4 * k], bits(f)) << "direction " << k;
    EXPECT_EQ(got[4 * k + 2], bits(100.0f + f)) << "direction " << k;
  }
  // TEX cube with an implicit level in a fragment program.
  lookup_program fs;
  fs.loadf(4, -0.1f).loadf(5, 0.2f).loadf(6, -1.0f).word(tex_word(3, false, 0, 4, 255, 0, 15, false, false, 0));
  const std::vector<uint32_t> colour = fragment(fs, {{0, cube}});
  ASSERT_EQ(colour.size(), 4u);
  EXPECT_EQ(colour[0], bits(5.0f));
  EXPECT_EQ(colour[2], bits(105.0f));
}

TEST_F(TexturesOnLavapipe, IntegerTexturesKeepTheirBits) {
  shader_key key{};
  key.glsl = 1;
  key.tex_uint = 1u << 0;
  key.tex_sint = 1u << 1;
  shk_texture u, s;
  u.format = VK_FORMAT_R32_UINT;
  s.format = VK_FORMAT_R32_SINT;
  u.width = s.width = 2;
  u.texels = texels(std::vector<uint32_t>{0x12345678u, 0xCAFEF00Du});
  s.texels = texels(std::vector<int32_t>{-123, 7});
  lookup_program lp;
  // TLDS 2D at level 0 (x in Ra, y in Rb) from slot 0 (handle 1) and slot 1 (handle 2).
  lp.load(0, 1).load(2, 0).word(texs_word(true, 2, 1, 0, 2, 8, 10, 4, true));
  lp.load(0, 0).word(texs_word(true, 2, 2, 0, 2, 12, 14, 4, true));
  const std::vector<uint32_t> got = compute(lp, {{0, u}, {1, s}}, regs_from(8, 8), &key);
  ASSERT_EQ(got.size(), 8u);
  // One-channel formats read as (v, 0, 0, 1).
  EXPECT_EQ(got, (std::vector<uint32_t>{0xCAFEF00Du, 0, 0, 1, uint32_t(-123), 0, 0, 1}));
}

TEST_F(TexturesOnLavapipe, HalfResultsArePackedPairs) {
  const float v[4] = {0.5f, -1.25f, 1.0f / 3.0f, 3.14159265f};
  const shk_texture tex = rgba32f(1, 1, 1, [&](uint32_t, uint32_t, uint32_t) {
    return std::array<float, 4>{v[0], v[1], v[2], v[3]};
  });
  lookup_program lp;
  lp.loadf(0, 0.5f).loadf(2, 0.5f);
  lp.word(texs_word(false, 2, 0, 0, 2, 8, 10, 4, false));  // all four components
  lp.word(texs_word(false, 2, 0, 0, 2, 12, 14, 0, false)); // components 0, 1, 2
  lp.word(texs_word(false, 2, 0, 0, 2, 16, 255, 7, false)); // one pair: components 2 and 3
  const std::vector<uint32_t> got = compute(lp, {{0, tex}}, {8, 10, 12, 14, 16});
  ASSERT_EQ(got.size(), 5u);
  auto pair = [](float lo, float hi) { return f16c_half(hi) << 16 | f16c_half(lo); };
  EXPECT_EQ(got[0], pair(v[0], v[1]));
  EXPECT_EQ(got[1], pair(v[2], v[3]));
  EXPECT_EQ(got[2], pair(v[0], v[1]));
  EXPECT_EQ(got[3], pair(v[2], 0.0f));
  EXPECT_EQ(got[4], pair(v[2], v[3]));
}

TEST_F(TexturesOnLavapipe, SurfaceStoresReachTheStorageImage) {
  lookup_program lp;
  lp.add(s2r_tid(0)).add(word(uint64_t(0xF0C8) << 48 | uint64_t(0x22) << 20 | 1));  // r0 = tid.x, r1 = tid.y
  lp.add(iadd32i(4, 0, 0x3F800000)).add(iadd32i(5, 1, 0x40000000));                 // per-invocation floats
  lp.load(6, bits(0.5f)).load(7, bits(-1.0f));
  lp.add(ldc(9, 255, 2, 0x120));                 // the image handle, from c[2]
  lp.word(sust_word(3, 0, 4, 9));                 // SUST 2D at (r0, r1) of r4..r7
  const std::vector<uint8_t> b = lp.bytes(MAXWELL_STAGE_CS);
  owned r(maxwell_translate(b.data(), uint32_t(b.size()), MAXWELL_STAGE_CS, nullptr));
  ASSERT_NE(r.r->glsl, nullptr) << r.r->error;
  ASSERT_EQ(r.r->tex_count, 1);
  EXPECT_EQ(r.r->tex[0].image, 1);
  shk_compute c;
  c.cs.result = r.r;
  shk_texture image;
  image.width = 4;
  image.height = 2;
  c.cs.textures[0] = image;
  c.local[0] = 4;
  c.local[1] = 2;
  std::string error;
  ASSERT_TRUE(shk_run_compute(vk, c, error)) << error;
  const std::vector<uint8_t> &back = c.cs.textures[0].readback;
  ASSERT_EQ(back.size(), 4u * 2 * 16);
  for (uint32_t y = 0; y < 2; y++)
    for (uint32_t x = 0; x < 4; x++) {
      uint32_t t[4];
      memcpy(t, back.data() + (y * 4 + x) * 16, 16);
      EXPECT_EQ(t[0], 0x3F800000u + x) << x << "," << y;
      EXPECT_EQ(t[1], 0x40000000u + y) << x << "," << y;
      EXPECT_EQ(t[2], bits(0.5f));
      EXPECT_EQ(t[3], bits(-1.0f));
    }
}

// Raw surface stores (.D): x is a byte address, so invocation (x, y) stores
// at byte x * size; the registers' low bytes become the texel's bytes
// unchanged.
// Invocation (x, y) stores the words base_k + x + 16 y, k = 0..3; each
// expected texel is those words' first `size` bytes, worked out per row.
TEST_F(TexturesOnLavapipe, RawSurfaceStoresWriteTheRegistersBits) {
  constexpr unsigned kFormatted = 99;
  struct row {
    const char *what;
    unsigned size_code;  // kFormatted: SUST.P
    VkFormat format;
    int cls;  // the key's class of the image: 1 unsigned, 2 signed integers
    uint32_t bytes;
  };
  const std::vector<row> rows = {
      {"U8 into R8_UINT", 0, VK_FORMAT_R8_UINT, 1, 1},
      {"S8 into R8_SINT", 1, VK_FORMAT_R8_SINT, 2, 1},
      {"U16 into R16_UINT", 2, VK_FORMAT_R16_UINT, 1, 2},
      {"S16 into R16_SINT", 3, VK_FORMAT_R16_SINT, 2, 2},
      {"32 bits into R32_UINT", 4, VK_FORMAT_R32_UINT, 1, 4},
      {"64 bits into R32G32_UINT", 5, VK_FORMAT_R32G32_UINT, 1, 8},
      {"128 bits into R32G32B32A32_SINT", 6, VK_FORMAT_R32G32B32A32_SINT, 2, 16},
      // A formatted store (x in texels) into an integer image takes the
      // registers as integers too.
      {"formatted into R32G32B32A32_UINT", kFormatted, VK_FORMAT_R32G32B32A32_UINT, 1, 16},
  };
  const uint32_t base[4] = {0xA5C3F081u, 0xC0000000u, 0x5A00FF00u, 0x3C00807Fu};
  // ISCADD d = (a << shift) + b.
  auto iscadd = [](unsigned d, unsigned a, unsigned b, unsigned shift) {
    return uint64_t(0x5C18) << 48 | uint64_t(shift) << 39 | uint64_t(b) << 20 | uint64_t(a) << 8 | d;
  };
  for (const row &rw : rows) {
    SCOPED_TRACE(rw.what);
    const bool raw = rw.size_code != kFormatted;
    const unsigned shift = !raw ? 0 : rw.bytes == 1 ? 0 : rw.bytes == 2 ? 1 : rw.bytes == 4 ? 2 : rw.bytes == 8 ? 3 : 4;
    lookup_program lp;
    lp.add(s2r_tid(0)).add(word(uint64_t(0xF0C8) << 48 | uint64_t(0x22) << 20 | 1));  // r0 = tid.x, r1 = tid.y
    lp.word(iscadd(8, 1, 0, 4));                                     // r8 = x + 16 y
    for (unsigned k = 0; k < 4; k++) lp.add(iadd32i(4 + k, 8, base[k]));  // r4..r7 = base_k + x + 16 y
    lp.word(iscadd(2, 0, 255, shift));                               // r2 = x * size, the byte address
    lp.add(iadd32i(3, 1, 0));                                        // r3 = y
    lp.add(ldc(9, 255, 2, 0x120));                                   // the image handle, from c[2]
    lp.word(raw ? sust_raw(3, 2, 4, 9, rw.size_code) : sust_word(3, 2, 4, 9));  // SUST 2D at (r2, r3) of r4..
    shader_key key{};
    key.glsl = 1;
    if (rw.cls == 1) key.tex_uint = 1;
    if (rw.cls == 2) key.tex_sint = 1;
    const std::vector<uint8_t> b = lp.bytes(MAXWELL_STAGE_CS);
    owned r(maxwell_translate(b.data(), uint32_t(b.size()), MAXWELL_STAGE_CS, &key));
    ASSERT_NE(r.r->glsl, nullptr) << r.r->error;
    ASSERT_EQ(r.r->tex_count, 1);
    shk_compute c;
    c.cs.result = r.r;
    c.cs.key = &key;
    shk_texture image;
    image.format = rw.format;
    image.width = 4;
    image.height = 2;
    c.cs.textures[0] = image;
    c.local[0] = 4;
    c.local[1] = 2;
    std::string error;
    ASSERT_TRUE(shk_run_compute(vk, c, error)) << error;
    const std::vector<uint8_t> &back = c.cs.textures[0].readback;
    ASSERT_EQ(back.size(), 4u * 2 * rw.bytes);
    for (uint32_t y = 0; y < 2; y++)
      for (uint32_t x = 0; x < 4; x++) {
        uint8_t want[16];
        for (unsigned k = 0; k < 4; k++) {
          const uint32_t v = base[k] + x + 16 * y;
          memcpy(want + 4 * k, &v, 4);
        }
        EXPECT_EQ(memcmp(back.data() + (y * 4 + x) * rw.bytes, want, rw.bytes), 0) << x << "," << y;
      }
  }
}

// One lookup of every slot type (and a storage image) in one program: the
// kit binds an image view of the slot's recorded type and format, and the
// validation layer checks each against what the shader declares.
TEST_F(TexturesOnLavapipe, EveryDescriptorTypeMatchesTheShader) {
  shader_key key{};
  key.glsl = 1;
  key.tex_uint = 1u << 7;
  key.tex_sint = 1u << 8;
  lookup_program cs;
  cs.loadf(0, 0.5f).loadf(1, 0.5f).loadf(2, 0.5f).loadf(3, 0.5f).loadf(8, 0.5f).load(10, 0).load(11, 0);
  unsigned d = 16;
  auto tex = [&](unsigned dim, bool array, unsigned handle, bool shadow) {
    cs.word(tex_word(dim, array, handle, 0, 8, d, 1, shadow, false, 1));
    d++;
  };
  tex(0, false, 1, false);  // 1D
  tex(1, false, 2, false);  // 2D
  tex(2, false, 3, false);  // 3D
  tex(3, false, 4, false);  // cube
  tex(1, true, 5, false);   // 2D array
  tex(3, true, 6, false);   // cube array
  tex(0, true, 9, false);   // 1D array: slot 6
  // Fetches and the store at texel (0, 0), from r10 and r11.
  cs.word(texs_word(true, 2, 10, 10, 11, d++, 255, 0, true));  // slot 7: unsigned integer
  cs.word(texs_word(true, 2, 11, 10, 11, d++, 255, 0, true));  // slot 8: signed integer
  tex(1, false, 12, true);  // 2D compare
  tex(0, false, 13, true);  // 1D compare
  tex(0, true, 14, true);   // 1D array compare
  cs.word(sust_indexed(3, 10, 4, 90));
  const std::vector<uint32_t> got = compute(cs, {}, {16});
  EXPECT_EQ(got.size(), 1u);
  // Compare lookups on array and cube samplers with an implicit level, which
  // only fragment programs have.
  lookup_program fs;
  fs.loadf(4, 0.5f).loadf(5, 0.5f).loadf(6, 0.5f).loadf(7, 0.5f).loadf(8, 0.5f);
  fs.word(tex_word(3, false, 1, 4, 8, 0, 1, true, false, 0));  // cube compare
  fs.word(tex_word(1, true, 2, 4, 8, 1, 1, true, false, 0));   // 2D array compare
  fs.word(tex_word(3, true, 3, 4, 8, 2, 1, true, false, 0));   // cube array compare
  const std::vector<uint32_t> colour = fragment(fs, {});
  EXPECT_EQ(colour.size(), 4u);
}

}  // namespace
