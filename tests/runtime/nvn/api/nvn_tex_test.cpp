// Texture builders, texture records and views, texel writes and reads,
// samplers, and texture and sampler pools as case tables, reached as the
// game reaches them (see nvn_tex_fixture.h).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/loader/hle_registry.h"
#include "nvn/api/nvn_desc_pool.h"
#include "nvn/api/nvn_pool.h"
#include "nvn/api/nvn_sampler.h"
#include "nvn/api/nvn_texture.h"
#include "nvn/vulkan/textures/tegra_layout.h"
#include "nvn_tex_fixture.h"
#include "runtime/hle/services/heaps_capture.h"
#include "support/own_process.h"

namespace {

using namespace ntf;
using nof::r32;
using nof::r64;
using nof::w32;
using nof::w64;

// Format numbers as the game passes them. The log prints them in hex, so RGBA8, 37, shows as "fmt
// 0x25" in the expected lines below.
constexpr uint32_t RGBA8 = 37, R8 = 1, RGB8 = 25, RGBA32F = 46, BC1 = 66, D24S8 = 53;

// A 32-bit output slot between two guard words of 0xCC.
struct out32 {
  // Twelve bytes: a guard at 0, the output at 4 and a guard at 8. A callee that stores 64 bits
  // through ptr() overwrites the guard at 8, which guards_intact() then reports.
  uint64_t at = object(12, 0xCC);
  uint64_t ptr() const { return at + 4; }
  uint32_t value() const { return r32(at + 4); }
  bool guards_intact() const { return r32(at) == 0xCCCCCCCCu && r32(at + 8) == 0xCCCCCCCCu; }
};

// Returns a copy, so a snapshot taken before a call can be compared with the memory after it.
std::vector<uint8_t> bytes_at(uint64_t a, size_t n) {
  const auto *p = static_cast<const uint8_t *>(guest_ptr(a));
  return std::vector<uint8_t>(p, p + n);
}

// ---- registration ----

TEST(NvnTextures, EveryEntryPointIsRegisteredUnderItsName) {
  const char *const names[] = {
      "nvnTextureBuilderSetDevice", "nvnTextureBuilderSetDefaults", "nvnTextureBuilderSetFlags",
      "nvnTextureBuilderSetTarget", "nvnTextureBuilderSetWidth", "nvnTextureBuilderSetHeight",
      "nvnTextureBuilderSetDepth", "nvnTextureBuilderSetSize1D", "nvnTextureBuilderSetSize2D",
      "nvnTextureBuilderSetSize3D", "nvnTextureBuilderSetLevels", "nvnTextureBuilderSetFormat",
      "nvnTextureBuilderSetSamples", "nvnTextureBuilderSetSwizzle", "nvnTextureBuilderSetDepthStencilMode",
      "nvnTextureBuilderSetStorage", "nvnTextureBuilderSetStride", "nvnTextureBuilderSetPackagedTextureData",
      "nvnTextureBuilderSetPackagedTextureLayout", "nvnTextureBuilderSetGLTextureName",
      "nvnTextureBuilderGetDevice", "nvnTextureBuilderGetFlags", "nvnTextureBuilderGetTarget",
      "nvnTextureBuilderGetWidth", "nvnTextureBuilderGetHeight", "nvnTextureBuilderGetDepth",
      "nvnTextureBuilderGetLevels", "nvnTextureBuilderGetFormat", "nvnTextureBuilderGetSamples",
      "nvnTextureBuilderGetSwizzle", "nvnTextureBuilderGetDepthStencilMode", "nvnTextureBuilderGetStride",
      "nvnTextureBuilderGetMemoryPool", "nvnTextureBuilderGetMemoryOffset",
      "nvnTextureBuilderGetPackagedTextureData", "nvnTextureBuilderGetPackagedTextureLayout",
      "nvnTextureBuilderGetGLTextureName", "nvnTextureBuilderGetStorageSize",
      "nvnTextureBuilderGetStorageAlignment", "nvnTextureBuilderGetSparseTileLayout",
      "nvnTextureBuilderGetZCullStorageSize", "nvnTextureBuilderGetStorageClass",
      "nvnTextureBuilderGetRawStorageClass",
      "nvnTextureInitialize", "nvnTextureFinalize", "nvnTextureSetDebugLabel", "nvnTextureGetFlags",
      "nvnTextureGetTarget", "nvnTextureGetWidth", "nvnTextureGetHeight", "nvnTextureGetDepth",
      "nvnTextureGetLevels", "nvnTextureGetFormat", "nvnTextureGetSamples", "nvnTextureGetSwizzle",
      "nvnTextureGetDepthStencilMode", "nvnTextureGetStride", "nvnTextureGetTextureAddress",
      "nvnTextureGetMemoryOffset", "nvnTextureGetDebugID", "nvnTextureGetStorageSize", "nvnTextureCompare",
      "nvnTextureWriteTexels", "nvnTextureWriteTexelsStrided", "nvnTextureReadTexels",
      "nvnTextureReadTexelsStrided", "nvnTextureFlushTexels", "nvnTextureInvalidateTexels",
      "nvnTextureGetMemoryPool", "nvnTextureGetViewOffset", "nvnTextureGetStorageClass",
      "nvnTextureGetRawStorageClass", "nvnTextureGetSparseTileLayout", "nvnTextureGetZCullStorageSize",
      "nvnTextureViewSetDefaults", "nvnTextureViewSetLevels", "nvnTextureViewSetLayers", "nvnTextureViewSetFormat",
      "nvnTextureViewSetSwizzle", "nvnTextureViewSetDepthStencilMode", "nvnTextureViewSetTarget",
      "nvnTextureViewGetLevels", "nvnTextureViewGetLayers", "nvnTextureViewGetFormat", "nvnTextureViewGetSwizzle",
      "nvnTextureViewGetDepthStencilMode", "nvnTextureViewGetTarget", "nvnTextureViewCompare",
      "nvnSamplerBuilderSetDevice", "nvnSamplerBuilderSetDefaults", "nvnSamplerBuilderSetMinMagFilter",
      "nvnSamplerBuilderSetWrapMode", "nvnSamplerBuilderSetLodClamp", "nvnSamplerBuilderSetLodBias",
      "nvnSamplerBuilderSetCompare", "nvnSamplerBuilderSetBorderColor", "nvnSamplerBuilderSetBorderColori",
      "nvnSamplerBuilderSetBorderColorui", "nvnSamplerBuilderSetMaxAnisotropy",
      "nvnSamplerBuilderSetReductionFilter", "nvnSamplerBuilderSetLodSnap", "nvnSamplerBuilderGetDevice",
      "nvnSamplerBuilderGetMinMagFilter", "nvnSamplerBuilderGetWrapMode", "nvnSamplerBuilderGetLodClamp",
      "nvnSamplerBuilderGetLodBias", "nvnSamplerBuilderGetCompare", "nvnSamplerBuilderGetBorderColor",
      "nvnSamplerBuilderGetBorderColori", "nvnSamplerBuilderGetBorderColorui",
      "nvnSamplerBuilderGetMaxAnisotropy", "nvnSamplerBuilderGetReductionFilter", "nvnSamplerBuilderGetLodSnap",
      "nvnSamplerInitialize", "nvnSamplerFinalize", "nvnSamplerSetDebugLabel", "nvnSamplerGetMinMagFilter",
      "nvnSamplerGetWrapMode", "nvnSamplerGetLodClamp", "nvnSamplerGetLodBias", "nvnSamplerGetCompare",
      "nvnSamplerGetBorderColor", "nvnSamplerGetBorderColori", "nvnSamplerGetBorderColorui",
      "nvnSamplerGetMaxAnisotropy", "nvnSamplerGetReductionFilter", "nvnSamplerCompare", "nvnSamplerGetDebugID",
      "nvnTexturePoolInitialize", "nvnTexturePoolSetDebugLabel", "nvnTexturePoolFinalize",
      "nvnTexturePoolRegisterTexture", "nvnTexturePoolRegisterImage", "nvnTexturePoolGetMemoryPool",
      "nvnTexturePoolGetMemoryOffset", "nvnTexturePoolGetSize", "nvnSamplerPoolInitialize",
      "nvnSamplerPoolSetDebugLabel", "nvnSamplerPoolFinalize", "nvnSamplerPoolRegisterSampler",
      "nvnSamplerPoolRegisterSamplerBuilder", "nvnSamplerPoolGetMemoryPool", "nvnSamplerPoolGetMemoryOffset",
      "nvnSamplerPoolGetSize",
  };
  nof::expect_registered_under_their_names({std::begin(names), std::end(names)});
}

// Entry points that only answer a constant, or do nothing at all.
TEST(NvnTextures, EntryPointsThatOnlyAnswer) {
  // A marker for the table, not an expected value. The real answers in the table are all 0, so all
  // ones cannot be mistaken for one of them.
  const uint64_t X0 = ~0ull;  // "x0 unchanged"
  struct row {
    const char *name;
    uint64_t want;
  } rows[] = {
      {"nvnTextureBuilderGetPackagedTextureLayout", 0}, {"nvnTextureBuilderGetSparseTileLayout", 0},
      {"nvnTextureBuilderGetZCullStorageSize", 0},      {"nvnTextureBuilderGetStorageClass", 0},
      {"nvnTextureBuilderGetRawStorageClass", 0},       {"nvnTextureGetMemoryPool", 0},
      {"nvnTextureGetViewOffset", 0},                   {"nvnTextureGetStorageClass", 0},
      {"nvnTextureGetRawStorageClass", 0},              {"nvnTextureGetSparseTileLayout", 0},
      {"nvnTextureGetZCullStorageSize", 0},             {"nvnTextureReadTexelsStrided", X0},
      {"nvnTextureFlushTexels", X0},                    {"nvnTextureInvalidateTexels", X0},
      {"nvnSamplerSetDebugLabel", X0},                  {"nvnSamplerGetDebugID", X0},
      {"nvnSamplerBuilderSetLodSnap", X0},              {"nvnTexturePoolFinalize", X0},
      {"nvnTexturePoolSetDebugLabel", X0},              {"nvnSamplerPoolFinalize", X0},
      {"nvnSamplerPoolSetDebugLabel", X0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // Each row gets a fresh object filled with 0xCC. Its first word is therefore no record
    // address, and an entry point that followed it as one would go astray instead of quietly
    // answering.
    const uint64_t o = object(256, 0xCC);
    // The call passes o in x0, so a function that leaves x0 alone appears to return o.
    const uint64_t before = r.want == X0 ? o : 0;
    EXPECT_EQ(call(r.name, {o, object(64, 0xCC), 3, 4}), r.want == X0 ? before : r.want);
    EXPECT_EQ(bytes_at(o, 256), std::vector<uint8_t>(256, 0xCC)) << "the object is not touched";
  }
  stderr_capture cap;
  // The texture is a real one, so the line comes from the function itself and not from a complaint
  // about an object without a record.
  call("nvnTextureWriteTexelsStrided", {texture({}), 0, 0, 0, 0, 0});
  EXPECT_EQ(cap.stop(), "[nvn] WriteTexelsStrided not implemented\n");
}

// ---- texture builder ----

TEST(NvnTextureBuilder, DefaultsSettersAndGetters) {
  // Filled with 0xCC so that a field SetDefaults forgets reads back as garbage, not as a lucky
  // zero. The builder's own fields end by byte 96; the last 32 bytes serve as a guard.
  const uint64_t b = object(128, 0xCC);
  call("nvnTextureBuilderSetDevice", {b, nof::DEVICE});
  call("nvnTextureBuilderSetDefaults", {b});
  struct got {
    const char *name;
    uint64_t want;
  };
  // The sizes follow from the other defaults: one 1x1 level still takes a whole GOB of 64 bytes x
  // 8 rows, which is 512 bytes, and that is also the alignment.
  const got defaults[] = {
      {"nvnTextureBuilderGetDevice", nof::DEVICE}, {"nvnTextureBuilderGetFlags", 0},
      {"nvnTextureBuilderGetTarget", 1},           {"nvnTextureBuilderGetWidth", 1},
      {"nvnTextureBuilderGetHeight", 1},           {"nvnTextureBuilderGetDepth", 1},
      {"nvnTextureBuilderGetLevels", 1},           {"nvnTextureBuilderGetFormat", 0},
      {"nvnTextureBuilderGetSamples", 0},          {"nvnTextureBuilderGetDepthStencilMode", 0},
      {"nvnTextureBuilderGetStride", 0},           {"nvnTextureBuilderGetMemoryPool", 0},
      {"nvnTextureBuilderGetMemoryOffset", 0},     {"nvnTextureBuilderGetPackagedTextureData", 0},
      {"nvnTextureBuilderGetGLTextureName", 0},    {"nvnTextureBuilderGetStorageAlignment", 512},
      {"nvnTextureBuilderGetStorageSize", 512},
  };
  for (const got &g : defaults) EXPECT_EQ(call(g.name, {b}), g.want) << g.name;
  out32 sw[4];
  call("nvnTextureBuilderGetSwizzle", {b, sw[0].ptr(), sw[1].ptr(), sw[2].ptr(), sw[3].ptr()});
  for (uint32_t i = 0; i < 4; i++) {
    // The default swizzle is 2, 3, 4, 5 for the four channels in order.
    EXPECT_EQ(sw[i].value(), i + 2);
    EXPECT_TRUE(sw[i].guards_intact());
  }
  EXPECT_EQ(bytes_at(b + 96, 32), std::vector<uint8_t>(32, 0xCC)) << "nothing behind the builder's fields";

  // Every setter keeps to its own field: 32-bit fields take the low half.
  const uint64_t hi = 0xABCD000000000000ull;
  // This object is never initialised as a memory pool. The setter and getter only have to carry
  // its address; nothing in this test looks inside it.
  const uint64_t pool = object(64);
  struct set {
    const char *setter, *getter;
    // Junk in the top 16 bits tells field widths apart. Stride, packaged data and device are
    // 64-bit and must return it; the other fields are 32-bit and must drop it, so a width of hi |
    // 640 reads back as 640.
    uint64_t value, want;
  } sets[] = {
      {"nvnTextureBuilderSetFlags", "nvnTextureBuilderGetFlags", hi | 0x12, 0x12},
      {"nvnTextureBuilderSetTarget", "nvnTextureBuilderGetTarget", hi | 4, 4},
      {"nvnTextureBuilderSetWidth", "nvnTextureBuilderGetWidth", hi | 640, 640},
      {"nvnTextureBuilderSetHeight", "nvnTextureBuilderGetHeight", hi | 360, 360},
      {"nvnTextureBuilderSetDepth", "nvnTextureBuilderGetDepth", hi | 7, 7},
      {"nvnTextureBuilderSetLevels", "nvnTextureBuilderGetLevels", hi | 9, 9},
      {"nvnTextureBuilderSetFormat", "nvnTextureBuilderGetFormat", hi | RGBA8, RGBA8},
      {"nvnTextureBuilderSetSamples", "nvnTextureBuilderGetSamples", hi | 4, 4},
      {"nvnTextureBuilderSetDepthStencilMode", "nvnTextureBuilderGetDepthStencilMode", hi | 1, 1},
      {"nvnTextureBuilderSetStride", "nvnTextureBuilderGetStride", hi | 2560, hi | 2560},
      {"nvnTextureBuilderSetPackagedTextureData", "nvnTextureBuilderGetPackagedTextureData", hi | 77, hi | 77},
      {"nvnTextureBuilderSetGLTextureName", "nvnTextureBuilderGetGLTextureName", hi | 31, 31},
      {"nvnTextureBuilderSetDevice", "nvnTextureBuilderGetDevice", hi | 5, hi | 5},
  };
  // All setters run before the first getter. If one wrote past its own field into a neighbour, the
  // neighbour's getter would show it; checking each pair in turn could miss that.
  for (const set &s : sets) call(s.setter, {b, s.value});
  call("nvnTextureBuilderSetStorage", {b, pool, hi | 0x400});
  // Only the low byte of each channel is kept: 0x105, 0x204, 0x303 and 0x402 read back as 5, 4, 3
  // and 2, which is the 5 - i tested below.
  call("nvnTextureBuilderSetSwizzle", {b, 0x105, 0x204, 0x303, 0x402});
  for (const set &s : sets) EXPECT_EQ(call(s.getter, {b}), s.want) << s.getter;
  EXPECT_EQ(call("nvnTextureBuilderGetMemoryPool", {b}), pool);
  EXPECT_EQ(call("nvnTextureBuilderGetMemoryOffset", {b}), hi | 0x400);
  call("nvnTextureBuilderGetSwizzle", {b, sw[0].ptr(), sw[1].ptr(), sw[2].ptr(), sw[3].ptr()});
  for (uint32_t i = 0; i < 4; i++) EXPECT_EQ(sw[i].value(), 5 - i);
  call("nvnTextureBuilderGetSwizzle", {b, 0, 0, 0, 0});  // null outputs are skipped

  // The sizes set the three fields at once; SetDefaults keeps the device.
  call("nvnTextureBuilderSetSize3D", {b, 3, 4, 5});
  // The builder held 3x4x5 just before, so a depth of 1 shows that SetSize2D resets the depth and
  // does not merely leave it. The 1D case below does the same for height and depth.
  call("nvnTextureBuilderSetSize2D", {b, 8, 9});
  EXPECT_EQ(call("nvnTextureBuilderGetDepth", {b}), 1u);
  EXPECT_EQ(call("nvnTextureBuilderGetHeight", {b}), 9u);
  call("nvnTextureBuilderSetSize3D", {b, 3, 4, 5});
  call("nvnTextureBuilderSetSize1D", {b, hi | 12});
  EXPECT_EQ(call("nvnTextureBuilderGetWidth", {b}), 12u);
  EXPECT_EQ(call("nvnTextureBuilderGetHeight", {b}), 1u);
  EXPECT_EQ(call("nvnTextureBuilderGetDepth", {b}), 1u);
  // By now nearly all the fields hold other values, so this is a real reset. The pool goes back to
  // 0 while the device, last set to hi | 5, stays.
  call("nvnTextureBuilderSetDefaults", {b});
  EXPECT_EQ(call("nvnTextureBuilderGetDevice", {b}), hi | 5);
  EXPECT_EQ(call("nvnTextureBuilderGetWidth", {b}), 1u);
  EXPECT_EQ(call("nvnTextureBuilderGetMemoryPool", {b}), 0u);
}

// Storage sizes and alignments, and the layout each target gets, worked out
// by hand from the block-linear rules: GOBs of 64 bytes x 8 rows, blocks of
// 2^bh GOBs down (bh from the rows: up to 8 gives 0, 16 gives 1, 32 gives 2,
// 64 gives 3, more 4) and 2^bd deep, levels shrinking their blocks to fit,
// array layers padded to whole blocks of level 0.
TEST(NvnTextureBuilder, StorageSizesAlignmentsAndLayouts) {
  // Worked example, RGBA8 64x64 with 3 levels: a row is 256 bytes, 4 GOBs, and 64 rows are 8 GOBs,
  // so level 0 takes 32 x 512 = 16384. Level 1 takes 2 x 4 GOBs, 4096, and level 2 takes 1 x 2,
  // 1024, which makes 21504.
  struct row {
    const char *what;
    tex_desc d;
    // What the builder answers. A linear texture is height x stride, 20 x 512 = 10240, and a
    // buffer is width x element size, 1000 x 16 = 16000. Both are aligned to 32 bytes instead of
    // 512.
    uint64_t size, align;
    // A packaged word gives bh in its low four bits and bd in the next four: 0x21 on a volume
    // means bh 1 and bd 2. Words with either part above 5 are refused and the default shape stays.
    // Outside volumes the rows show a plain 3 or 4 taken, while 0x21 is ignored.
    uint32_t width, height, depth, layers, levels, bh, bd;  // the record's layout
    // Differs from size for linear textures and buffers, since the record ignores both. The 100x20
    // linear texture has 400-byte rows, 7 GOBs, and blocks 4 GOBs high, so 7 x 4 x 512 = 14336
    // against the builder's 10240.
    uint64_t texture_size;  // nvnTextureGetStorageSize: the block-linear size
  } rows[] = {
      {"2D 64x64", {1, RGBA8, 64, 64, 1, 1}, 16384, 512, 64, 64, 1, 1, 1, 3, 0, 16384},
      {"2D 64x64, 3 levels", {1, RGBA8, 64, 64, 1, 3}, 16384 + 4096 + 1024, 512, 64, 64, 1, 1, 3, 3, 0, 21504},
      {"2D 64x64, 0 levels count as 1", {1, RGBA8, 64, 64, 1, 0}, 16384, 512, 64, 64, 1, 1, 1, 3, 0, 16384},
      {"2D R8 100x50, a row of 2 GOBs", {1, R8, 100, 50, 1, 1}, 8192, 512, 100, 50, 1, 1, 1, 3, 0, 8192},
      {"BC1 256x256: 64x64 blocks of 8 bytes", {1, BC1, 256, 256, 1, 1}, 32768, 512, 256, 256, 1, 1, 1, 3, 0, 32768},
      {"3D 32x32x4", {2, RGBA8, 32, 32, 4, 1}, 16384, 512, 32, 32, 4, 1, 1, 2, 2, 16384},
      {"cube 16x16 has 6 layers", {8, RGBA8, 16, 16, 1, 1}, 6144, 512, 16, 16, 1, 6, 1, 1, 0, 6144},
      {"cube 16x16 of depth 3 still 6", {8, RGBA8, 16, 16, 3, 1}, 6144, 512, 16, 16, 1, 6, 1, 1, 0, 6144},
      {"2D array of 3, 2 levels: layers padded", {4, RGBA8, 16, 16, 3, 2}, 6144, 512, 16, 16, 1, 3, 2, 1, 0, 6144},
      {"cube array of 12", {9, RGBA8, 16, 16, 12, 1}, 12288, 512, 16, 16, 1, 12, 1, 1, 0, 12288},
      {"1D array: layers from the height", {3, RGBA8, 64, 5, 9, 1}, 10240, 512, 64, 1, 1, 5, 1, 0, 0, 10240},
      {"1D ignores height and depth", {0, RGBA8, 64, 7, 9, 1}, 2048, 512, 64, 1, 1, 1, 1, 0, 0, 2048},
      {"2D ignores depth", {1, RGBA8, 64, 64, 4, 1}, 16384, 512, 64, 64, 1, 1, 1, 3, 0, 16384},
      {"multisample array of 2", {6, RGBA8, 8, 8, 2, 1}, 1024, 512, 8, 8, 1, 2, 1, 0, 0, 1024},
      {"linear: height x stride", {1, RGBA8, 100, 20, 1, 1, 16, 512}, 10240, 32, 100, 20, 1, 1, 1, 2, 0, 14336},
      {"render target flag is not linear", {1, RGBA8, 64, 64, 1, 1, 8, 512}, 16384, 512, 64, 64, 1, 1, 1, 3, 0, 16384},
      {"buffer: width x element", {10, RGBA32F, 1000, 1, 1, 1}, 16000, 32, 1000, 1, 1, 1, 1, 0, 0, 128000},
      {"buffer before linear", {10, RGBA32F, 1000, 1, 1, 1, 16, 4}, 16000, 32, 1000, 1, 1, 1, 1, 0, 0, 128000},
      {"unlisted format: a 4-byte row", {1, 999, 64, 64, 1, 1}, 16384, 512, 64, 64, 1, 1, 1, 3, 0, 16384},
      // Packaged layout words.
      {"0x21 on a volume of depth 4", {2, RGBA8, 32, 32, 4, 1, 0, 0, 0x21}, 16384, 512, 32, 32, 4, 1, 1, 1, 2, 16384},
      {"0x21 on 2D changes nothing", {1, RGBA8, 64, 64, 1, 1, 0, 0, 0x21}, 16384, 512, 64, 64, 1, 1, 1, 3, 0, 16384},
      {"3 on 2D", {1, RGBA8, 256, 256, 1, 1, 0, 0, 3}, 262144, 512, 256, 256, 1, 1, 1, 3, 0, 262144},
      {"4 on a 2D array pads layers to its blocks", {4, RGBA8, 16, 16, 3, 2, 0, 0, 4}, 24576, 512, 16, 16, 1, 3, 2, 4, 0, 24576},
      {"0x55 on a volume", {2, RGBA8, 32, 32, 4, 1, 0, 0, 0x55}, 16384, 512, 32, 32, 4, 1, 1, 5, 5, 16384},
      {"0x56 is too large", {2, RGBA8, 32, 32, 4, 1, 0, 0, 0x56}, 16384, 512, 32, 32, 4, 1, 1, 2, 2, 16384},
      {"0x06: bh 6 is refused", {2, RGBA8, 32, 32, 4, 1, 0, 0, 0x06}, 16384, 512, 32, 32, 4, 1, 1, 2, 2, 16384},
      {"0x05 on a volume: bd 0", {2, RGBA8, 32, 32, 4, 1, 0, 0, 0x05}, 16384, 512, 32, 32, 4, 1, 1, 5, 0, 16384},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    // The same builder answers the size queries and then makes the texture, so both answers come
    // from one description.
    const uint64_t b = builder(r.d);
    EXPECT_EQ(call("nvnTextureBuilderGetStorageSize", {b}), r.size);
    EXPECT_EQ(call("nvnTextureBuilderGetStorageAlignment", {b}), r.align);
    const uint64_t t = object(192);
    ASSERT_EQ(call("nvnTextureInitialize", {t, b}), 1u);
    const tegra_layout &l = record(t)->layout;
    EXPECT_EQ(l.format, nvn_format_info(r.d.format));
    EXPECT_EQ(l.width, r.width);
    EXPECT_EQ(l.height, r.height);
    EXPECT_EQ(l.depth, r.depth);
    // Layer padding shows in the sizes. For the 16x16 array with 2 levels, a layer needs 1024 +
    // 512 = 1536 bytes and is padded to its 1024-byte blocks, 2048, so three layers take 6144.
    // With packaged word 4 the blocks are 8192 bytes and three layers take 24576.
    EXPECT_EQ(l.layers, r.layers);
    EXPECT_EQ(l.levels, r.levels);
    EXPECT_EQ(l.block_height_log2, r.bh);
    EXPECT_EQ(l.block_depth_log2, r.bd);
    EXPECT_EQ(call("nvnTextureGetStorageSize", {t}), r.texture_size);
  }
}

// CORVHOST_LOG_PACKAGED is read at every call that has a packaged word.
TEST(NvnTextureBuilder, PackagedLayoutLine) {
  // A volume with a packaged word, because the line is only written for a builder that has one.
  // The values in the expected line, 32x32, lv 3 and fmt 0x25, come from this description.
  const uint64_t b = builder({2, RGBA8, 32, 32, 4, 3, 0, 0, 0x21});
  stderr_capture cap;
  call("nvnTextureBuilderGetStorageSize", {b});
  // The variable belongs to the whole process, so it is removed again at the end; otherwise later
  // tests that compare captured output could see extra lines.
  setenv("CORVHOST_LOG_PACKAGED", "1", 1);
  call("nvnTextureBuilderGetStorageSize", {b});
  call("nvnTextureBuilderGetStorageSize", {builder({1, RGBA8, 32, 32})});  // no word, no line
  setenv("CORVHOST_LOG_PACKAGED", "", 1);
  call("nvnTextureBuilderGetStorageSize", {b});
  unsetenv("CORVHOST_LOG_PACKAGED");
  // The size is asked for four times and one line is expected: from the call that has both the
  // variable set to 1 and a packaged word.
  EXPECT_EQ(cap.stop(), "[nvn] packaged layout 0000000000000021 fmt 0x25 32x32 lv 3 -> default bh 1\n");
}

// ---- textures ----

TEST(NvnTexture, RecordQueriesAndStorage) {
  uint64_t storage;
  const uint64_t pool = storage_pool(1 << 16, 0, &storage);
  // As plain rows this texture needs 200 x 1280 = 256000 bytes, far more than the 64 KiB pool
  // holds. Initialize accepts it all the same; the range is only checked when texels are copied.
  const uint64_t b = builder({4, D24S8, 300, 200, 6, 4, 0x10 | 0x8, 1280}, pool, 0x4000);
  call("nvnTextureBuilderSetSamples", {b, 1});
  call("nvnTextureBuilderSetDepthStencilMode", {b, 1});
  call("nvnTextureBuilderSetSwizzle", {b, 5, 4, 3, 2});
  // Two textures from one builder: their debug ids must be neighbours, and they must compare as
  // different although their descriptions are equal.
  const uint64_t t = object(192, 0xCC), u = object(192, 0xCC);
  ASSERT_EQ(call("nvnTextureInitialize", {t, b}), 1u);
  ASSERT_EQ(call("nvnTextureInitialize", {u, b}), 1u);
  const texture_host *h = record(t);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(r64(t), reinterpret_cast<uint64_t>(h)) << "the record is the first word";
  EXPECT_EQ(bytes_at(t + 8, 184), std::vector<uint8_t>(184, 0xCC)) << "nothing else of the object is written";
  struct got {
    const char *name;
    uint64_t want;
  } gots[] = {
      {"nvnTextureGetFlags", 0x18},       {"nvnTextureGetTarget", 4},
      {"nvnTextureGetWidth", 300},        {"nvnTextureGetHeight", 200},
      {"nvnTextureGetDepth", 6},          {"nvnTextureGetLevels", 4},
      {"nvnTextureGetFormat", D24S8},     {"nvnTextureGetSamples", 1},
      {"nvnTextureGetDepthStencilMode", 1}, {"nvnTextureGetStride", 1280},
      {"nvnTextureGetTextureAddress", storage + 0x4000}, {"nvnTextureGetMemoryOffset", 0x4000},
  };
  // The address is the pool's storage plus the builder's offset, storage + 0x4000, while the
  // offset getter returns the offset alone.
  for (const got &g : gots) EXPECT_EQ(call(g.name, {t}), g.want) << g.name;
  EXPECT_EQ(h->pool, nvn_record<pool_host>(pool));
  EXPECT_EQ(texture_host_format(h), D24S8);
  out32 sw[4];
  call("nvnTextureGetSwizzle", {t, sw[0].ptr(), sw[1].ptr(), sw[2].ptr(), sw[3].ptr()});
  for (uint32_t i = 0; i < 4; i++) EXPECT_EQ(sw[i].value(), 5 - i);
  // Debug ids count on across textures; the linear flag does not change
  // the record's block-linear size.
  EXPECT_EQ(call("nvnTextureGetDebugID", {u}), call("nvnTextureGetDebugID", {t}) + 1);
  // The linear size counts neither the 6 layers nor the 4 levels: it is height x stride only. The
  // record's size covers all layers and levels in block-linear form, which is why it must come out
  // larger.
  EXPECT_EQ(call("nvnTextureBuilderGetStorageSize", {b}), 200u * 1280);
  EXPECT_EQ(call("nvnTextureGetStorageSize", {t}), tegra_total_size(&h->layout));
  EXPECT_GT(tegra_total_size(&h->layout), 200u * 1280);

  // The same object address compares equal; another with the same
  // description does not.
  EXPECT_EQ(call("nvnTextureCompare", {t, t}), 1u);
  EXPECT_EQ(call("nvnTextureCompare", {t, u}), 0u);

  // No pool: address 0, the offset kept. A pool object without a record
  // (finalized) gives address 0 as well.
  const uint64_t n = texture({1, RGBA8, 4, 4}, 0, 0x80);
  EXPECT_EQ(call("nvnTextureGetTextureAddress", {n}), 0u);
  // The offset is kept as given even though there is no storage to apply it to; the address must
  // not become 0 + 0x80.
  EXPECT_EQ(call("nvnTextureGetMemoryOffset", {n}), 0x80u);
  EXPECT_EQ(record(n)->pool, nullptr);
  uint64_t gone_storage;
  const uint64_t gone = storage_pool(4096, 0, &gone_storage);
  // Finalized before the texture is made, so the builder names a pool object that no longer has a
  // record to take a storage address from.
  call("nvnMemoryPoolFinalize", {gone});
  const uint64_t g = texture({1, RGBA8, 4, 4}, gone, 0x40);
  EXPECT_EQ(call("nvnTextureGetTextureAddress", {g}), 0u);
  EXPECT_EQ(call("nvnTextureGetMemoryOffset", {g}), 0x40u);

  // An object never initialised answers 0.
  const uint64_t none = object(192);
  EXPECT_EQ(call("nvnTextureGetWidth", {none}), 0u);
  EXPECT_EQ(call("nvnTextureGetStorageSize", {none}), 0u);

  // Initialising again makes a second record and leaves the first alone.
  ASSERT_EQ(call("nvnTextureInitialize", {t, b}), 1u);
  // The second Initialize replaces the object's first word but does not free the old record, so h
  // may still be read in the next line.
  EXPECT_NE(record(t), h);
  EXPECT_EQ(h->width, 300u);
}

TEST(NvnTexture, VideoTextureLineAndDebugLabel) {
  uint64_t storage;
  const uint64_t pool = storage_pool(1 << 16, 0, &storage);
  stderr_capture cap;
  // Flag 0x2 is what brings out the line; 0x10 makes the texture linear with the given stride. The
  // plain texture below has the same size but no flags and must add nothing to the log.
  const uint64_t v = texture({1, RGBA8, 320, 180, 1, 1, 0x2 | 0x10, 1280}, pool, 0x100);
  const uint64_t plain = texture({1, RGBA8, 320, 180});
  const std::string log = cap.stop();
  char want[256];
  // Formatted here with the same %p and %llx conversions, because the record's address and the
  // storage address differ from run to run.
  snprintf(want, sizeof want, "[nvn] video texture %p: 320x180 fmt 0x25 flags 0x12 target 1 addr %llx stride 1280\n",
           static_cast<void *>(record(v)), static_cast<unsigned long long>(storage + 0x100));
  EXPECT_EQ(log, want);

  const std::string hundred(100, 'L');
  const uint64_t text = object(128);
  // 101 bytes: the hundred letters and their terminator. The label keeps the first 63 characters
  // and cuts the rest.
  memcpy(guest_ptr(text), hundred.c_str(), 101);
  call("nvnTextureSetDebugLabel", {plain, text});
  EXPECT_EQ(std::string(record(plain)->label), hundred.substr(0, 63));
  // Shorter than the label before it, so the copy has to end the string itself; otherwise the old
  // letters would follow "hud".
  memcpy(guest_ptr(text), "hud", 4);
  call("nvnTextureSetDebugLabel", {plain, text});
  EXPECT_STREQ(record(plain)->label, "hud");
  call("nvnTextureSetDebugLabel", {plain, 0});
  EXPECT_STREQ(record(plain)->label, "hud") << "a null text changes nothing";
  call("nvnTextureSetDebugLabel", {object(192), text});  // no record: nothing
}

// ---- texture views ----

TEST(NvnTextureView, SettersGettersAndCompare) {
  // A view is 40 bytes. The 8 bytes behind it keep their 0xCC and show whether SetDefaults clears
  // too much.
  const uint64_t v = object(48, 0xCC);
  call("nvnTextureViewSetDefaults", {v});
  EXPECT_EQ(bytes_at(v, 40), std::vector<uint8_t>(40, 0));
  EXPECT_EQ(bytes_at(v + 40, 8), std::vector<uint8_t>(8, 0xCC));
  out32 a, b, c, d;
  // A getter answers two things: x0 says whether the view sets the property, and the output gets
  // the stored value in either case, here 0.
  EXPECT_EQ(call("nvnTextureViewGetFormat", {v, a.ptr()}), 0u);
  EXPECT_EQ(a.value(), 0u) << "a default view writes 0";
  EXPECT_TRUE(a.guards_intact());

  const uint64_t hi = 0x7777000000000000ull;
  // Arguments carry junk above the part that is kept. Levels and layers are 16-bit, so 0x10002
  // becomes 2; swizzle channels are 8-bit, so 0x105 becomes 5; format, mode and target are 32-bit
  // and lose only the top half.
  struct row {
    const char *setter;
    std::initializer_list<uint64_t> args;
    uint32_t bit;
    const char *getter;
    std::vector<uint32_t> want;
  } rows[] = {
      {"nvnTextureViewSetLevels", {hi | 0x10002, hi | 0x20003}, 1, "nvnTextureViewGetLevels", {2, 3}},
      {"nvnTextureViewSetLayers", {hi | 0x10004, hi | 0x20005}, 2, "nvnTextureViewGetLayers", {4, 5}},
      {"nvnTextureViewSetFormat", {hi | RGBA8}, 4, "nvnTextureViewGetFormat", {RGBA8}},
      {"nvnTextureViewSetSwizzle", {0x105, 0x204, 0x303, 0x402}, 8, "nvnTextureViewGetSwizzle", {5, 4, 3, 2}},
      {"nvnTextureViewSetDepthStencilMode", {hi | 1}, 16, "nvnTextureViewGetDepthStencilMode", {1}},
      {"nvnTextureViewSetTarget", {hi | 8}, 32, "nvnTextureViewGetTarget", {8}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.setter);
    const uint64_t one = view();
    std::vector<uint64_t> x{one};
    x.insert(x.end(), r.args);
    // call takes an initializer list, whose length is fixed where it is written, so each argument
    // count needs its own call. The default case has five values: the view and the four swizzle
    // channels.
    switch (x.size()) {
      case 2: call(r.setter, {x[0], x[1]}); break;
      case 3: call(r.setter, {x[0], x[1], x[2]}); break;
      default: call(r.setter, {x[0], x[1], x[2], x[3], x[4]}); break;
    }
    // The view's first word is a mask with one bit for each property. A fresh view has mask 0, so
    // after one setter the word must equal that setter's bit exactly.
    EXPECT_EQ(r32(one), r.bit) << "only its own mask bit";
    // Copying an out32 copies its address and makes no new slot, so the rows all reuse the four
    // slots declared above. Each row's expected values differ from those left by the row before.
    out32 outs[4] = {a, b, c, d};
    EXPECT_EQ(call(r.getter, {one, outs[0].ptr(), outs[1].ptr(), outs[2].ptr(), outs[3].ptr()}), 1u);
    for (size_t i = 0; i < r.want.size(); i++) EXPECT_EQ(outs[i].value(), r.want[i]);
    // Every other getter still says "not set".
    for (const row &o : rows)
      if (o.bit != r.bit) EXPECT_EQ(call(o.getter, {one, 0, 0, 0, 0}), 0u) << o.getter;
  }

  // Comparison covers the first 28 bytes, nothing behind them.
  const uint64_t p = view(), q = view();
  EXPECT_EQ(call("nvnTextureViewCompare", {p, q}), 1u);
  nof::w32(q + 28, 0x12345678);
  EXPECT_EQ(call("nvnTextureViewCompare", {p, q}), 1u) << "bytes 28 and on are not compared";
  // Byte 27 is the last of the 28 that are compared, so this and the write at byte 28 above mark
  // the boundary from both sides.
  static_cast<uint8_t *>(guest_ptr(q))[27] = 1;
  EXPECT_EQ(call("nvnTextureViewCompare", {p, q}), 0u) << "the alpha swizzle is";
  const uint64_t f1 = view(), f2 = view();
  call("nvnTextureViewSetFormat", {f1, RGBA8});
  call("nvnTextureViewSetFormat", {f2, RGBA8});
  EXPECT_EQ(call("nvnTextureViewCompare", {f1, f2}), 1u);
  // The levels are set to 0 and 0, which the view already held. The only difference left is the
  // mask bit, so the comparison has to include the mask.
  call("nvnTextureViewSetLevels", {f2, 0, 0});
  EXPECT_EQ(call("nvnTextureViewCompare", {f1, f2}), 0u) << "a set bit with zero values still differs";
}

// ---- texels ----

// One whole image copied by WriteTexels and ReadTexels. Where it lies in the
// storage (offset of the first image and the step between layers) is
// worked out by hand; the level's shape comes from tegra_level, and the
// block-linear code's own swizzle and deswizzle are the reference.
struct texel_case {
  const char *what;
  tex_desc d;
  int level;       // the view's base level; -1: no view
  int view_layer;  // the view's first layer; -1: not set
  // In order x, y, z, width, height, depth. A depth of 0 counts as 1, as two cases show. On arrays
  // and cubes z and depth pick layers, on a volume they pick slices, and on a 1D array the height
  // counts layers.
  int32_t region[6];
  // Example, level 1 of layers 1 and 2 of the 16x16 array: a layer is 2048 bytes and its level 0
  // takes 1024, so the first image starts at 2048 + 1024 = 3072 and the next one 2048 further on.
  uint64_t offset, step;
  // Images are stored separately, step bytes apart, one for each layer copied. Slices lie inside
  // one image and are swizzled together, so a volume of 8 slices is 1 image of 8 slices and not 8
  // images.
  uint32_t images, slices;
  uint64_t pitch;  // linear rows; 0 block-linear
};

// More offsets worked out: level 2 of RGBA8 64x64 starts behind 16384 + 4096 = 20480 bytes. BC1
// 256x128 has 64x32 blocks at level 0, 512 bytes x 32 rows, so level 1 starts at 16384. Cube face
// 5 of 512-byte faces lies at 2560, and view layer 2 plus z 1 is face 3, at 1536.
const texel_case k_texel_cases[] = {
    {"RGBA8 64x64, level 0", {1, RGBA8, 64, 64, 1, 3}, -1, -1, {0, 0, 0, 64, 64, 1}, 0, 0, 1, 1, 0},
    {"RGBA8 64x64, level 2 by the view", {1, RGBA8, 64, 64, 1, 3}, 2, -1, {0, 0, 0, 16, 16, 0}, 20480, 0, 1, 1, 0},
    {"R8 100x50: a GOB cut at the right", {1, R8, 100, 50, 1, 1}, -1, -1, {0, 0, 0, 100, 50, 1}, 0, 0, 1, 1, 0},
    {"RGB8 30x20: three-byte texels", {1, RGB8, 30, 20, 1, 1}, -1, -1, {0, 0, 0, 30, 20, 1}, 0, 0, 1, 1, 0},
    {"BC1 256x128, level 1 (32x16 blocks)", {1, BC1, 256, 128, 1, 2}, 1, -1, {0, 0, 0, 128, 64, 1}, 16384, 0, 1, 1, 0},
    {"RGBA32F 3D 16x16x8, all slices", {2, RGBA32F, 16, 16, 8, 2}, -1, -1, {0, 0, 0, 16, 16, 8}, 0, 0, 1, 8, 0},
    {"RGBA32F 3D, level 1 (8x8x4)", {2, RGBA32F, 16, 16, 8, 2}, 1, -1, {0, 0, 0, 8, 8, 4}, 32768, 0, 1, 4, 0},
    {"RGBA32F 3D, first 2 slices", {2, RGBA32F, 16, 16, 8, 2}, 0, -1, {0, 0, 0, 16, 16, 2}, 0, 0, 1, 2, 0},
    {"2D array, level 1 of layers 1 and 2", {4, RGBA8, 16, 16, 4, 2}, 1, -1, {0, 0, 1, 8, 8, 2}, 3072, 2048, 2, 1, 0},
    {"cube, face 5", {8, RGBA8, 8, 8, 1, 1}, -1, -1, {0, 0, 5, 8, 8, 1}, 2560, 512, 1, 1, 0},
    {"cube, view layer 2 + z 1", {8, RGBA8, 8, 8, 1, 1}, 0, 2, {0, 0, 1, 8, 8, 0}, 1536, 512, 1, 1, 0},
    {"1D array: rows are layers", {3, RGBA8, 32, 3, 1, 1}, -1, -1, {0, 0, 0, 32, 3, 1}, 0, 1024, 3, 1, 0},
    {"linear RGBA8 20x10, stride 128", {1, RGBA8, 20, 10, 1, 1, 0x10, 128}, -1, -1, {0, 0, 0, 20, 10, 1}, 0, 0, 1, 1, 128},
    {"buffer of 50 RGBA8", {10, RGBA8, 50, 1, 1, 1}, -1, -1, {0, 0, 0, 50, 1, 1}, 0, 0, 1, 1, 200},
};

// Game addresses and sizes of one case. bytes is the texture's storage plus a tail of 4096 bytes;
// data_bytes is the tightly packed texel data for all images; view stays 0 when the case has none.
struct texel_setup {
  uint64_t pool, storage, bytes, tex, view = 0, region, data;
  tegra_level_rec lv{};
  uint32_t bpb = 0;
  uint64_t image_bytes = 0, data_bytes = 0;
};

// Builds the pool, texture, view, region and data for a case but copies nothing. The storage size
// has to be asked for first, from a builder without a pool, because the pool is then made to that
// size.
texel_setup setup_texels(const texel_case &c, uint8_t fill) {
  texel_setup s;
  s.bytes = call("nvnTextureBuilderGetStorageSize", {builder(c.d)}) + 4096;  // a tail that must stay
  s.pool = storage_pool(s.bytes, fill, &s.storage);
  s.tex = texture(c.d, s.pool, 0);
  if (c.level >= 0 || c.view_layer >= 0) {
    s.view = view();
    // Levels and layers are set independently, so a case can have a view with only one of them and
    // leave the other unset in the view's mask.
    if (c.level >= 0) call("nvnTextureViewSetLevels", {s.view, static_cast<uint64_t>(c.level), 1});
    if (c.view_layer >= 0) call("nvnTextureViewSetLayers", {s.view, static_cast<uint64_t>(c.view_layer), 1});
  }
  s.region = object(24);
  memcpy(guest_ptr(s.region), c.region, 24);
  const texture_host *h = record(s.tex);
  // The level's own shape, measured in blocks. Without a view, level is -1 and the copy works on
  // level 0.
  tegra_level(&s.lv, &h->layout, c.level > 0 ? c.level : 0);
  s.bpb = h->layout.format->bytes_per_block;
  // A buffer is one row, and each row of a 1D array is a layer of its own, so an image there has
  // one row. The 32x3 RGBA8 array gives 3 images of 128 bytes, 384 bytes of data.
  const uint32_t rows = c.d.target == NVN_TARGET_BUFFER || c.d.target == NVN_TARGET_1D_ARRAY ? 1 : s.lv.blocks_high;
  s.image_bytes = uint64_t{c.slices} * rows * s.lv.blocks_wide * s.bpb;
  s.data_bytes = s.image_bytes * c.images;
  // The extra 64 bytes lie behind the texel data; the read test fills them and checks that they
  // stay.
  s.data = object(s.data_bytes + 64);
  return s;
}

// A fixed seed always gives the same bytes, so a failing case can be repeated. Random data makes a
// swapped or shifted block show up, which a constant fill would hide.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (uint8_t &b : v) b = static_cast<uint8_t>(rng());
  return v;
}

TEST(NvnTexels, WriteTexelsLaysOutWhatTheSwizzleLaysOut) {
  uint32_t seed = 1;
  for (const texel_case &c : k_texel_cases) {
    SCOPED_TRACE(c.what);
    texel_setup s = setup_texels(c, 0xEE);
    // The seed moves on with each case, so no two cases use the same data.
    const std::vector<uint8_t> src = random_bytes(s.data_bytes, seed++);
    memcpy(guest_ptr(s.data), src.data(), src.size());
    // Starts with the fill the storage has. Comparing the whole buffer afterwards also checks that
    // other levels, other layers, padding and the tail keep their 0xEE.
    std::vector<uint8_t> want(s.bytes, 0xEE);
    const uint64_t row_bytes = uint64_t{s.lv.blocks_wide} * s.bpb;
    for (uint32_t i = 0; i < c.images; i++) {
      uint8_t *dst = want.data() + c.offset + i * c.step;
      const uint8_t *from = src.data() + i * s.image_bytes;
      if (c.pitch) {
        // Linear rows are packed in the data and c.pitch apart in the storage: 80 bytes of every
        // 128 in the 20x10 case. The bytes between the rows must stay as they were. A buffer
        // passes through once, as a single row of 200 bytes.
        for (uint64_t r = 0; r * row_bytes < s.image_bytes; r++) memcpy(dst + r * c.pitch, from + r * row_bytes, row_bytes);
      } else {
        // Recovers the row count from the sizes, so the single-row rule in setup_texels holds here
        // too. For level 1 of the BC1 case, 4096 bytes / 1 slice / 256 bytes a row gives 16 rows
        // of blocks.
        const uint32_t rows = static_cast<uint32_t>(s.image_bytes / c.slices / row_bytes);
        tegra_swizzle(from, dst, s.lv.blocks_wide, rows, c.slices, s.bpb, s.lv.block_height_log2,
                      s.lv.block_depth_log2);
      }
    }
    // Cleared after the setup, so the log compared below holds only what the copy itself reports.
    nof::clear_log();
    call("nvnTextureWriteTexels", {s.tex, s.view, s.region, s.data});
    EXPECT_EQ(bytes_at(s.storage, s.bytes), want);
    // The range reported is the texture's whole storage from its start, even when only one level
    // or layer was written. The size is asked of a fresh builder because s.bytes also counts the
    // tail.
    EXPECT_EQ(nof::fake_log("written"),
              std::vector<std::string>{"written " + hex(s.storage) + " " +
                                       std::to_string(call("nvnTextureBuilderGetStorageSize", {builder(c.d)}))});
  }
}

TEST(NvnTexels, ReadTexelsGivesWhatTheDeswizzleGives) {
  uint32_t seed = 100;
  for (const texel_case &c : k_texel_cases) {
    SCOPED_TRACE(c.what);
    // The fill does not matter here: the storage is overwritten with random bytes below, including
    // levels and layers the case must not read.
    texel_setup s = setup_texels(c, 0);
    const std::vector<uint8_t> stored = random_bytes(s.bytes, seed++);
    memcpy(guest_ptr(s.storage), stored.data(), stored.size());
    // Covers the 64 bytes behind the data as well, so a read that writes too much changes a 0x11
    // that want still holds.
    memset(guest_ptr(s.data), 0x11, s.data_bytes + 64);
    std::vector<uint8_t> want(s.data_bytes + 64, 0x11);
    const uint64_t row_bytes = uint64_t{s.lv.blocks_wide} * s.bpb;
    for (uint32_t i = 0; i < c.images; i++) {
      const uint8_t *from = stored.data() + c.offset + i * c.step;
      uint8_t *dst = want.data() + i * s.image_bytes;
      if (c.pitch) {
        for (uint64_t r = 0; r * row_bytes < s.image_bytes; r++) memcpy(dst + r * row_bytes, from + r * c.pitch, row_bytes);
      } else {
        const uint32_t rows = static_cast<uint32_t>(s.image_bytes / c.slices / row_bytes);
        // The second argument is how many source bytes remain from this image to the end of the
        // stored copy, which bounds what the deswizzle may read.
        tegra_deswizzle(from, stored.size() - (from - stored.data()), dst, s.lv.blocks_wide, rows, c.slices, s.bpb, s.lv.block_height_log2,
                        s.lv.block_depth_log2);
      }
    }
    nof::clear_log();
    call("nvnTextureReadTexels", {s.tex, s.view, s.region, s.data});
    EXPECT_EQ(bytes_at(s.data, s.data_bytes + 64), want);
    EXPECT_EQ(bytes_at(s.storage, s.bytes), stored) << "reading leaves the storage alone";
    // Reading must not announce a write: nothing in the storage has changed.
    EXPECT_TRUE(nof::fake_log("written").empty());
  }
}

// A few texels of a 64x64 RGBA8 level, placed by the GOB rules directly:
// within a GOB, bytes 0..31 of rows 0..7 fill its first 256 bytes and bytes
// 32..63 the rest; two rows share each 64-byte line, 16 bytes at a time; a
// block is 8 GOBs down (bh 3), blocks follow across.
TEST(NvnTexels, TexelsLandWhereTheGobRulesPutThem) {
  const tex_desc d{1, RGBA8, 64, 64, 1, 1};
  uint64_t storage;
  // Exactly the level's size: 64 rows of 256 bytes make 16384, or four blocks of 4096 side by
  // side.
  const uint64_t pool = storage_pool(16384, 0, &storage);
  const uint64_t t = texture(d, pool, 0);
  const uint64_t data = object(16384);
  for (uint32_t i = 0; i < 4096; i++) w32(data + 4 * i, i);  // texel (x, y) holds y * 64 + x
  const uint64_t region = object(24);
  const int32_t r[6] = {0, 0, 0, 64, 64, 1};
  memcpy(guest_ptr(region), r, 24);
  call("nvnTextureWriteTexels", {t, 0, region, data});
  struct texel {
    uint32_t x, y;
    uint64_t at;
  } texels[] = {
      {0, 0, 0},
      {5, 3, 64 + 16 + 32 + 4},            // row 3: line 1, odd row; bytes 20..23: second 16
      {8, 0, 256},                         // bytes 32..35: upper half
      {20, 9, 4096 + 512 + 16 + 32},       // block 1, GOB 1, row 1, bytes 16..19
      {63, 63, 3 * 4096 + 7 * 512 + 256 + 192 + 16 + 32 + 12},
  };
  // The texel's value gives its own coordinates, so a failure also tells which texel landed there:
  // 585, for instance, is y 9 and x 9.
  for (const texel &x : texels) EXPECT_EQ(r32(storage + x.at), x.y * 64 + x.x) << x.x << "," << x.y;
}

// The game may finalize a memory pool before the textures in it; the pool's
// record is freed then, and the textures keep the range it had.
TEST(NvnTexels, ATextureOutlivesItsFinalizedPool) {
  const tex_desc d{1, RGBA8, 64, 64, 1, 1};
  uint64_t storage;
  const uint64_t pool = storage_pool(16384, 0, &storage);
  const uint64_t t = texture(d, pool, 0);
  // Finalized after the texture was made, unlike the pool in RecordQueriesAndStorage: this texture
  // already has its address and range and must go on using them.
  call("nvnMemoryPoolFinalize", {pool});
  ASSERT_EQ(nvn_record<pool_host>(pool), nullptr);
  // The freed record's memory is taken again and written over, as the next
  // records of its size would.
  void *reuse[16];
  // Blocks of the record's size are the ones an allocator is likely to serve from the freed
  // record. Any field still read through the old pointer would then hold 0xA5 bytes and not
  // plausible old values. They are freed only after the copy.
  for (void *&p : reuse) memset(p = malloc(sizeof(pool_host)), 0xA5, sizeof(pool_host));
  const uint64_t data = object(16384);
  // The same value in all texels, so the check needs no swizzle: the first word and the last, at
  // 16380, show that the level was copied from end to end.
  for (uint32_t i = 0; i < 4096; i++) w32(data + 4 * i, 0x01020304);
  const uint64_t region = object(24);
  const int32_t r[6] = {0, 0, 0, 64, 64, 1};
  memcpy(guest_ptr(region), r, 24);
  stderr_capture cap;
  call("nvnTextureWriteTexels", {t, 0, region, data});
  // An empty log matters as much as the data: a refused copy would have said why.
  EXPECT_EQ(cap.stop(), "");
  EXPECT_EQ(r32(storage), 0x01020304u);
  EXPECT_EQ(r32(storage + 16380), 0x01020304u);
  for (void *p : reuse) free(p);
}

// What is not a whole image, or names what the texture does not have, is
// logged and copies nothing either way.
// Each refusal is logged a limited number of times in a process: the case
// runs in a process of its own.
TEST(NvnTexels, RefusedCopiesTouchNothing) {
  testsupport::in_own_process([] {
    // The linear texture has 64-byte rows, 16 texels of 4 bytes, but a stride of 32, so its rows
    // would overlap. The others are ordinary block-linear textures, and it is the region or level
    // that is wrong.
    const tex_desc two_d{1, RGBA8, 16, 16, 1, 2}, array{4, RGBA8, 16, 16, 4, 1}, volume{2, RGBA8, 16, 16, 4, 1},
        linear{1, RGBA8, 16, 4, 1, 1, 0x10, 32};
    const char *const partial = "[nvn] partial %s not implemented\n";
    // Each row breaks one rule. "level 2 of 2" asks for 4x4, the size such a level would have, so
    // only the level number is at fault. For the array, z 3 with depth 2 means layers 3 and 4, and
    // the last layer of four is 3.
    struct row {
      const char *what;
      tex_desc d;
      int level;
      std::vector<int32_t> region;  // empty: null
      const char *line;             // %s: WriteTexels or ReadTexels
    } rows[] = {
        {"no region", two_d, -1, {}, partial},
        {"x offset", two_d, -1, {1, 0, 0, 15, 16, 1}, partial},
        {"y offset", two_d, -1, {0, 1, 0, 16, 15, 1}, partial},
        {"narrower", two_d, -1, {0, 0, 0, 15, 16, 1}, partial},
        {"taller", two_d, -1, {0, 0, 0, 16, 17, 1}, partial},
        {"level 1 at level 0's size", two_d, 1, {0, 0, 0, 16, 16, 1}, partial},
        {"level 2 of 2", two_d, 2, {0, 0, 0, 4, 4, 1},
         "[nvn] %s of level 2 of a texture with 2 levels: nothing copied\n"},
        {"2D with a z offset", two_d, -1, {0, 0, 1, 16, 16, 1},
         "[nvn] %s of layers 1+1, 1 slices, outside the texture's 1 layers and 1 slices: nothing copied\n"},
        {"2D of depth 2", two_d, -1, {0, 0, 0, 16, 16, 2},
         "[nvn] %s of layers 0+2, 1 slices, outside the texture's 1 layers and 1 slices: nothing copied\n"},
        {"array past its last layer", array, -1, {0, 0, 3, 16, 16, 2},
         "[nvn] %s of layers 3+2, 1 slices, outside the texture's 4 layers and 1 slices: nothing copied\n"},
        {"array from a negative layer", array, -1, {0, 0, -1, 16, 16, 1},
         "[nvn] %s of layers -1+1, 1 slices, outside the texture's 4 layers and 1 slices: nothing copied\n"},
        {"volume from slice 1", volume, -1, {0, 0, 1, 16, 16, 3}, partial},
        {"volume of 5 slices", volume, -1, {0, 0, 0, 16, 16, 5},
         "[nvn] %s of layers 0+1, 5 slices, outside the texture's 1 layers and 4 slices: nothing copied\n"},
        {"linear rows closer than a row", linear, -1, {0, 0, 0, 16, 4, 1},
         "[nvn] %s of a linear texture: level 0, 1 layers from 0, 1 slices, rows 32 bytes apart (64 bytes each): "
         "nothing copied\n"},
    };
    // Both directions must refuse with the same words, apart from the function's name that is put
    // in for %s.
    for (const bool write : {true, false}) {
      const char *what = write ? "WriteTexels" : "ReadTexels";
      for (const row &r : rows) {
        SCOPED_TRACE(std::string(what) + ": " + r.what);
        uint64_t storage;
        // Much larger than any texture in the table, so a refusal cannot come from the pool's
        // bounds.
        const uint64_t bytes = 1 << 16;
        const uint64_t pool = storage_pool(bytes, 0xEE, &storage);
        const uint64_t t = texture(r.d, pool, 0);
        uint64_t v = 0;
        if (r.level >= 0) {
          v = view();
          call("nvnTextureViewSetLevels", {v, static_cast<uint64_t>(r.level), 1});
        }
        uint64_t region = 0;
        if (!r.region.empty()) {
          region = object(24);
          memcpy(guest_ptr(region), r.region.data(), 24);
        }
        // The data and the storage hold different fills, so a copy in either direction would
        // change one of them; both are compared in full below.
        const uint64_t data = object(1 << 16, 0x11);
        nof::clear_log();
        // A new capture for each row: the output must be exactly this row's line, with nothing
        // before or after it.
        stderr_capture cap;
        call(write ? "nvnTextureWriteTexels" : "nvnTextureReadTexels", {t, v, region, data});
        char want[512];
        snprintf(want, sizeof want, r.line, what);
        EXPECT_EQ(cap.stop(), want);
        EXPECT_EQ(bytes_at(storage, bytes), std::vector<uint8_t>(bytes, 0xEE));
        EXPECT_EQ(bytes_at(data, 1 << 16), std::vector<uint8_t>(1 << 16, 0x11));
        EXPECT_TRUE(nof::fake_log("written").empty());
      }
    }
  });
}

// A texture without storage is never written at address 0; nor is a null
// data pointer read or written; nor an object that was never initialised;
// nor storage that reaches past its memory pool.
TEST(NvnTexels, NothingToCopyFromOrInto) {
  // One valid region for all the calls, the whole 16x16 level, so that the region is never the
  // reason for a refusal.
  const uint64_t region = object(24);
  const int32_t r[6] = {0, 0, 0, 16, 16, 1};
  memcpy(guest_ptr(region), r, 24);
  const uint64_t data = object(1024);
  const uint64_t no_storage = texture({1, RGBA8, 16, 16});
  uint64_t storage;
  const uint64_t pool = storage_pool(4096, 0xEE, &storage);
  const uint64_t stored = texture({1, RGBA8, 16, 16}, pool, 0);
  const uint64_t uninitialised = object(192);
  uint64_t small_storage;
  const uint64_t small = storage_pool(4096 + 512, 0xEE, &small_storage);
  // The copy would end at 4096 + 1024 = 5120, 512 bytes past the end of the pool.
  const uint64_t too_big = texture({1, RGBA8, 16, 16}, small, 4096);  // 1024 bytes from 4096 of 4608
  stderr_capture cap;
  call("nvnTextureWriteTexels", {no_storage, 0, region, data});
  call("nvnTextureReadTexels", {no_storage, 0, region, data});
  call("nvnTextureWriteTexels", {stored, 0, region, 0});
  call("nvnTextureWriteTexels", {uninitialised, 0, region, data});
  call("nvnTextureWriteTexels", {too_big, 0, region, data});
  const std::string log = cap.stop();
  char want[2048];
  // The lines are expected in the order of the five calls. An initialised texture is named by its
  // record; the uninitialised one has no record and is named by its object address.
  snprintf(want, sizeof want,
           "[nvn] WriteTexels on texture %p 16x16 fmt 0x25 without storage: nothing copied\n"
           "[nvn] ReadTexels on texture %p 16x16 fmt 0x25 without storage: nothing copied\n"
           "[nvn] WriteTexels on texture %p 16x16 fmt 0x25 without texel data: nothing copied\n"
           "[nvn] WriteTexels on texture %llx, which was not initialised: nothing copied\n"
           "[nvn] WriteTexels on texture %p 16x16 fmt 0x25 at %llx (1024 bytes), outside guest memory or its pool: "
           "nothing copied\n",
           static_cast<void *>(record(no_storage)), static_cast<void *>(record(no_storage)),
           static_cast<void *>(record(stored)), static_cast<unsigned long long>(uninitialised),
           static_cast<void *>(record(too_big)), static_cast<unsigned long long>(small_storage + 4096));
  EXPECT_EQ(log, want);
  EXPECT_EQ(bytes_at(storage, 4096), std::vector<uint8_t>(4096, 0xEE));
  EXPECT_EQ(bytes_at(small_storage, 4096 + 512), std::vector<uint8_t>(4096 + 512, 0xEE));
  EXPECT_TRUE(nof::fake_log("written").empty());
}

// Storage that ends exactly at its pool's end is copied both ways; one byte
// more than the pool holds and both copies are refused and touch nothing.
TEST(NvnTexels, StorageEndingAtItsPoolsEndIsCopiedAndOneBytePastIsRefused) {
  const uint64_t region = object(24);
  const int32_t r[6] = {0, 0, 0, 16, 16, 1};
  memcpy(guest_ptr(region), r, 24);
  for (const bool write : {true, false}) {
    // Taken off the pool's size: the texture always needs 4096 + 1024 = 5120 bytes, and the pool
    // has either 5120 or 5119.
    for (const uint64_t short_by : {uint64_t{0}, uint64_t{1}}) {
      SCOPED_TRACE(std::string(write ? "WriteTexels" : "ReadTexels") + (short_by ? ", one byte past" : ", exactly"));
      uint64_t storage;
      const uint64_t pool = storage_pool(4096 + 1024 - short_by, 0xEE, &storage);
      const uint64_t t = texture({1, RGBA8, 16, 16}, pool, 4096);  // 1024 bytes from 4096
      // Constant fills are enough here. A 16x16 RGBA8 level is 64 bytes x 16 rows, which fills two
      // GOBs without padding, so after a complete copy all 1024 bytes hold the source's value in
      // any order.
      const uint64_t data = object(1024, 0x11);
      nof::clear_log();
      stderr_capture cap;
      call(write ? "nvnTextureWriteTexels" : "nvnTextureReadTexels", {t, 0, region, data});
      const std::string log = cap.stop();
      // One byte shorter in the refused case, so the check itself stays within the pool's storage.
      const std::vector<uint8_t> stored = bytes_at(storage + 4096, 1024 - short_by);
      if (short_by) {
        EXPECT_NE(log.find("outside guest memory or its pool: nothing copied"), std::string::npos) << log;
        EXPECT_EQ(stored, std::vector<uint8_t>(1024 - short_by, 0xEE));
        EXPECT_EQ(bytes_at(data, 1024), std::vector<uint8_t>(1024, 0x11));
        EXPECT_TRUE(nof::fake_log("written").empty());
      } else if (write) {
        EXPECT_EQ(stored, std::vector<uint8_t>(1024, 0x11));
        EXPECT_FALSE(nof::fake_log("written").empty());
      } else {
        EXPECT_EQ(bytes_at(data, 1024), std::vector<uint8_t>(1024, 0xEE));
      }
    }
  }
}

// ---- samplers ----

TEST(NvnSampler, BuilderDefaultsSettersAndGetters) {
  // A sampler builder is 80 bytes: the device word, 64 bytes of state from byte 8, and the
  // reserved word at 72. The last 16 bytes here are a guard.
  const uint64_t b = object(96, 0xCC);
  call("nvnSamplerBuilderSetDevice", {b, nof::DEVICE});
  call("nvnSamplerBuilderSetDefaults", {b});
  EXPECT_EQ(call("nvnSamplerBuilderGetDevice", {b}), nof::DEVICE);
  EXPECT_EQ(r64(b + 72), 0u) << "the reserved word";
  EXPECT_EQ(bytes_at(b + 80, 16), std::vector<uint8_t>(16, 0xCC)) << "nothing behind the builder";
  out32 o[4];
  call("nvnSamplerBuilderGetLodClamp", {b, o[0].ptr(), o[1].ptr()});
  // Compared as raw bits because this getter writes floats to memory as 32-bit words; the results
  // that come back in V0 need fcall instead.
  EXPECT_EQ(o[0].value(), 0x00000000u);  // 0.0
  EXPECT_EQ(o[1].value(), 0x447A0000u);  // 1000.0
  EXPECT_EQ(fcall("nvnSamplerBuilderGetMaxAnisotropy", {b}).f(), 1.0f);
  EXPECT_EQ(fcall("nvnSamplerBuilderGetLodBias", {b}).f(), 0.0f);
  call("nvnSamplerBuilderGetWrapMode", {b, o[0].ptr(), o[1].ptr(), o[2].ptr()});
  EXPECT_EQ(o[0].value(), 1u);
  EXPECT_EQ(o[1].value(), 1u);
  EXPECT_EQ(o[2].value(), 1u);
  call("nvnSamplerBuilderGetCompare", {b, o[0].ptr(), o[1].ptr()});
  EXPECT_EQ(o[0].value(), 0u);
  EXPECT_EQ(o[1].value(), 4u);
  call("nvnSamplerBuilderGetMinMagFilter", {b, o[0].ptr(), o[1].ptr()});
  EXPECT_EQ(o[0].value(), 0u);
  EXPECT_EQ(o[1].value(), 0u);
  EXPECT_EQ(call("nvnSamplerBuilderGetReductionFilter", {b}), 0u);
  // Filled with 0x55, so the zeros found below were written by the getter and were not there
  // before.
  const uint64_t border = object(16, 0x55);
  call("nvnSamplerBuilderGetBorderColor", {b, border});
  EXPECT_EQ(bytes_at(border, 16), std::vector<uint8_t>(16, 0));
  for (const bool ok : {o[0].guards_intact(), o[1].guards_intact(), o[2].guards_intact()}) EXPECT_TRUE(ok);

  // Setters: 32-bit fields take the low half; floats come in V0 and V1; a
  // float result leaves x0 alone and the rest of V0 clear.
  const uint64_t hi = 0x1111000000000000ull;
  // The values are all different and none is its field's default, so two swapped fields or a
  // setter that does nothing would be noticed.
  call("nvnSamplerBuilderSetMinMagFilter", {b, hi | 2, hi | 3});
  call("nvnSamplerBuilderSetWrapMode", {b, hi | 4, hi | 5, hi | 6});
  call("nvnSamplerBuilderSetCompare", {b, hi | 1, hi | 7});
  call("nvnSamplerBuilderSetReductionFilter", {b, hi | 2});
  fcall("nvnSamplerBuilderSetLodClamp", {b}, {0.5f, 12.25f});
  fcall("nvnSamplerBuilderSetLodBias", {b}, {-1.5f});
  fcall("nvnSamplerBuilderSetMaxAnisotropy", {b}, {16.0f});
  const answer bias = fcall("nvnSamplerBuilderGetLodBias", {b});
  EXPECT_EQ(bias.f(), -1.5f);
  EXPECT_EQ(bias.x0, b) << "x0 unchanged";
  // ntg_run fills the upper lanes of V0 with 0xA5 before the call, so zeros here show that the
  // function cleared them.
  EXPECT_EQ(bias.v0[1] | bias.v0[2] | bias.v0[3], 0u);
  EXPECT_EQ(fcall("nvnSamplerBuilderGetMaxAnisotropy", {b}).f(), 16.0f);
  // 3.0 goes in through V0, the register the result comes back in. A getter that left V0 alone
  // would seem to answer 3.0; it has to write 0.
  EXPECT_EQ(fcall("nvnSamplerBuilderGetLodSnap", {b}, {3.0f}).f(), 0.0f);
  fcall("nvnSamplerBuilderSetLodSnap", {b}, {3.0f});
  call("nvnSamplerBuilderGetLodClamp", {b, o[0].ptr(), o[1].ptr()});
  float lo, top;
  memcpy(&lo, guest_ptr(o[0].ptr()), 4);
  memcpy(&top, guest_ptr(o[1].ptr()), 4);
  EXPECT_EQ(lo, 0.5f);
  EXPECT_EQ(top, 12.25f);
  call("nvnSamplerBuilderGetWrapMode", {b, o[0].ptr(), o[1].ptr(), o[2].ptr()});
  // The three modes are read as the digits of one number, 4, 5 and 6, so a wrong order fails as
  // well as a wrong value. The two checks below do the same with two digits.
  EXPECT_EQ(o[0].value() * 100 + o[1].value() * 10 + o[2].value(), 456u);
  call("nvnSamplerBuilderGetCompare", {b, o[0].ptr(), o[1].ptr()});
  EXPECT_EQ(o[0].value() * 10 + o[1].value(), 17u);
  call("nvnSamplerBuilderGetMinMagFilter", {b, o[0].ptr(), o[1].ptr()});
  EXPECT_EQ(o[0].value() * 10 + o[1].value(), 23u);
  EXPECT_EQ(call("nvnSamplerBuilderGetReductionFilter", {b}), 2u);
  call("nvnSamplerBuilderGetCompare", {b, 0, 0});  // null outputs are skipped

  // The three border setters and getters share the 16 bytes.
  const char *const setters[] = {"nvnSamplerBuilderSetBorderColor", "nvnSamplerBuilderSetBorderColori",
                                 "nvnSamplerBuilderSetBorderColorui"};
  const char *const getters[] = {"nvnSamplerBuilderGetBorderColor", "nvnSamplerBuilderGetBorderColori",
                                 "nvnSamplerBuilderGetBorderColorui"};
  // Each setter is tried with all three getters, nine pairs. The values depend on s, so a setter
  // that stored nothing would leave the previous round's bytes and fail.
  for (int s = 0; s < 3; s++) {
    const uint64_t in = object(16);
    for (uint32_t i = 0; i < 4; i++) w32(in + 4 * i, 0x3F800000u + 16 * s + i);
    call(setters[s], {b, in});
    for (const char *g : getters) {
      // 24 bytes for a 16-byte colour; the last 8 catch a getter that writes too far.
      const uint64_t out = object(24, 0x77);
      call(g, {b, out});
      EXPECT_EQ(bytes_at(out, 16), bytes_at(in, 16)) << g;
      EXPECT_EQ(bytes_at(out + 16, 8), std::vector<uint8_t>(8, 0x77));
    }
  }
}

TEST(NvnSampler, RecordsCompareAndFinalize) {
  // Makes builders that differ only in the LOD bias. SetDefaults also clears the reserved word,
  // which the first comparison depends on, since the objects start out as 0xCC.
  auto make_builder = [](float bias) {
    const uint64_t b = object(96, 0xCC);
    call("nvnSamplerBuilderSetDefaults", {b});
    call("nvnSamplerBuilderSetMinMagFilter", {b, 1, 1});
    fcall("nvnSamplerBuilderSetLodBias", {b}, {bias});
    const uint64_t border = object(16);
    w32(border, 0x3F800000u);
    call("nvnSamplerBuilderSetBorderColor", {b, border});
    return b;
  };
  auto make = [](uint64_t b) {
    const uint64_t s = object(64, 0xCC);
    EXPECT_EQ(call("nvnSamplerInitialize", {s, b}), 1u);
    return s;
  };
  // b1 and b2 are separate objects with equal contents, so s1 and s2 compare equal by content and
  // not by address, unlike textures.
  const uint64_t b1 = make_builder(0.25f), b2 = make_builder(0.25f), b3 = make_builder(0.5f);
  const uint64_t s1 = make(b1), s2 = make(b2), s3 = make(b3);
  EXPECT_EQ(call("nvnSamplerCompare", {s1, s2}), 1u) << "identical builders";
  EXPECT_EQ(call("nvnSamplerCompare", {s1, s3}), 0u);
  // Written straight into b2 after s2 was made from it, so s4 differs from s1 in this word alone.
  w64(b2 + 72, 1);  // the reserved word, which no entry point sets
  const uint64_t s4 = make(b2);
  EXPECT_EQ(call("nvnSamplerCompare", {s1, s4}), 0u) << "the reserved word is compared too";

  // The record's getters answer as the builder's did.
  EXPECT_EQ(fcall("nvnSamplerGetLodBias", {s1}).f(), 0.25f);
  EXPECT_EQ(fcall("nvnSamplerGetMaxAnisotropy", {s1}).f(), 1.0f);
  out32 o[3];
  call("nvnSamplerGetMinMagFilter", {s1, o[0].ptr(), o[1].ptr()});
  // The expected sums are the values set or defaulted: filters 1 + 1, and below them the default
  // wrap modes 1 + 1 + 1.
  EXPECT_EQ(o[0].value() + o[1].value(), 2u);
  call("nvnSamplerGetWrapMode", {s1, o[0].ptr(), o[1].ptr(), o[2].ptr()});
  EXPECT_EQ(o[0].value() + o[1].value() + o[2].value(), 3u);
  call("nvnSamplerGetCompare", {s1, o[0].ptr(), o[1].ptr()});
  EXPECT_EQ(o[1].value(), 4u);
  call("nvnSamplerGetLodClamp", {s1, o[0].ptr(), o[1].ptr()});
  EXPECT_EQ(o[1].value(), 0x447A0000u);
  EXPECT_EQ(call("nvnSamplerGetReductionFilter", {s1}), 0u);
  for (const char *g : {"nvnSamplerGetBorderColor", "nvnSamplerGetBorderColori", "nvnSamplerGetBorderColorui"}) {
    const uint64_t out = object(16, 0x77);
    call(g, {s1, out});
    EXPECT_EQ(r32(out), 0x3F800000u) << g;
    EXPECT_EQ(r32(out + 4), 0u) << g;
  }
  // Changing the builder afterwards leaves the record as it was.
  fcall("nvnSamplerBuilderSetLodBias", {b1}, {9.0f});
  // Still 0.25 and not 9: Initialize copied the builder's state into the record.
  EXPECT_EQ(fcall("nvnSamplerGetLodBias", {s1}).f(), 0.25f);

  // Finalize waits for a running replay, frees the record and clears the word.
  nof::clear_log();
  call("nvnSamplerFinalize", {s3});
  EXPECT_EQ(r64(s3), 0u);
  EXPECT_EQ(nof::fake_log(), (std::vector<std::string>{"begin 1 0", "end"}));
  // The word is 0 now, so even an object compared with itself answers 0, and the float getter
  // below answers 0.0 instead of following a null record.
  EXPECT_EQ(call("nvnSamplerCompare", {s3, s3}), 0u) << "no record, nothing to compare";
  EXPECT_EQ(fcall("nvnSamplerGetLodBias", {s3}).f(), 0.0f);
}

// ---- pools ----

TEST(NvnPools, InitializeKeepsTheObjectsFieldsAndTheSlots) {
  // Both pool kinds keep the same object layout and the same naming scheme, so one body tests both
  // by building the function names from kind.
  for (const char *kind : {"Texture", "Sampler"}) {
    SCOPED_TRACE(kind);
    uint64_t storage;
    const uint64_t memory = storage_pool(4096, 0x5A, &storage);
    const uint64_t p = object(40, 0xCC);
    const std::string k = std::string("nvn") + kind + "Pool";
    // The count argument has junk in its upper half: 0xFFFFFFFF00000010 must give 16 slots.
    EXPECT_EQ(call((k + "Initialize").c_str(), {p, memory, 0x300, 0xFFFFFFFF00000010ull}), 1u);
    EXPECT_EQ(call((k + "GetMemoryPool").c_str(), {p}), memory);
    EXPECT_EQ(call((k + "GetMemoryOffset").c_str(), {p}), 0x300u);
    EXPECT_EQ(call((k + "GetSize").c_str(), {p}), 16u) << "the count is 32-bit";
    // The object keeps the record at 0, the memory pool at 8, the offset at 16 and the count at
    // 24. The 8 bytes from 32 on belong to the guard.
    EXPECT_EQ(r64(p + 8), memory);
    EXPECT_EQ(r64(p + 16), 0x300u);
    EXPECT_EQ(r32(p + 24), 16u);
    EXPECT_EQ(bytes_at(p + 32, 8), std::vector<uint8_t>(8, 0xCC));
    EXPECT_EQ(bytes_at(storage, 4096), std::vector<uint8_t>(4096, 0x5A)) << "pool memory is not touched";
    if (kind[0] == 'T') {
      const texture_pool_host *h = tpool(p);
      // The base is the address in the pool's storage, storage + 0x300, not the bare offset the
      // object keeps at byte 16.
      EXPECT_EQ(h->base, storage + 0x300);
      EXPECT_EQ(h->count, 16);
      for (int i = 0; i < 16; i++) EXPECT_EQ(h->slots[i].texture, nullptr);
    } else {
      const sampler_pool_host *h = spool(p);
      EXPECT_EQ(h->base, storage + 0x300);
      EXPECT_EQ(h->count, 16);
      EXPECT_EQ(h->slots[15].sampler, nullptr);
      EXPECT_EQ(h->slots[15].nearest, nullptr);
    }
    // Finalize and the label keep the record and its slots.
    const uint64_t host = r64(p);
    // Unlike the Finalize of textures, samplers and memory pools, this one does not clear the
    // object's first word. Code that still holds the record can go on reading its slots.
    call((k + "Finalize").c_str(), {p});
    call((k + "SetDebugLabel").c_str(), {p, object(8)});
    EXPECT_EQ(r64(p), host);
  }
  // A negative count gives a pool in which nothing registers.
  const uint64_t none = texture_pool(-3);
  // The count is returned as 32 bits without sign extension, so -3 reads as 0xFFFFFFFD. No slots
  // are allocated for such a pool, and registering must not write through the null pointer.
  EXPECT_EQ(call("nvnTexturePoolGetSize", {none}), 0xFFFFFFFDu);
  call("nvnTexturePoolRegisterTexture", {none, 0, texture({}), 0});
  EXPECT_EQ(tpool(none)->slots, nullptr);
}

TEST(NvnPools, TextureRegistrationKeepsReferencesAndViews) {
  const uint64_t pool = texture_pool(4);
  texture_pool_slot *slots = tpool(pool)->slots;
  const uint64_t a = texture({1, RGBA8, 8, 8}), b = texture({1, RGBA8, 8, 8});
  texture_host *ra = record(a), *rb = record(b);

  // Indices are signed 32-bit: outside [0, count) nothing changes.
  for (const uint64_t index : {uint64_t{4}, uint64_t{5}, uint64_t{0xFFFFFFFF}, uint64_t{0x80000000}}) {
    // The pool has 4 slots, so index 4 is the first one past its end. 0xFFFFFFFF is -1 and
    // 0x80000000 the smallest 32-bit integer, both of which a check against the upper end alone
    // would let through.
    call("nvnTexturePoolRegisterTexture", {pool, index, a, 0});
    EXPECT_EQ(ra->slot_refs, 0) << hex(index);
  }
  call("nvnTexturePoolRegisterTexture", {pool, 0x100000002ull, a, 0});
  EXPECT_EQ(slots[2].texture, ra) << "the index's low 32 bits";
  call("nvnTexturePoolRegisterTexture", {pool, 3, a, 0});
  // slot_refs counts slots and not calls that succeed: texture a now sits in slots 2 and 3.
  EXPECT_EQ(ra->slot_refs, 2);

  // A then B in one slot: A one reference fewer, B one more.
  call("nvnTexturePoolRegisterImage", {pool, 3, b, 0});
  // RegisterImage fills the same slots as RegisterTexture, so it also has to release the texture
  // it replaces: a drops from 2 to 1.
  EXPECT_EQ(slots[3].texture, rb);
  EXPECT_EQ(ra->slot_refs, 1);
  EXPECT_EQ(rb->slot_refs, 1);
  // A null texture object empties the slot.
  call("nvnTexturePoolRegisterTexture", {pool, 3, 0, 0});
  EXPECT_EQ(slots[3].texture, nullptr);
  EXPECT_EQ(rb->slot_refs, 0);

  // With a view its 28 bytes are copied; without one the old bytes stay and
  // has-view is 0. Registration clears a dead format.
  const uint64_t v = view();
  call("nvnTextureViewSetLevels", {v, 1, 2});
  // A value just behind the 28 bytes that make up the compared and copied part of a view.
  nof::w32(v + 28, 0x99999999);
  // 38 is RGBA8 + 1, the mark an emptied slot carries. Adding one keeps format 0 apart from 0,
  // which means no dead texture.
  slots[1].dead_format = 38;
  call("nvnTexturePoolRegisterTexture", {pool, 1, b, v});
  EXPECT_EQ(slots[1].has_view, 1);
  EXPECT_EQ(memcmp(&slots[1].view, guest_ptr(v), 28), 0);
  EXPECT_EQ(slots[1].dead_format, 0);
  call("nvnTexturePoolRegisterTexture", {pool, 1, b, 0});
  EXPECT_EQ(slots[1].has_view, 0);
  // The old view's base level is still in the slot, so a reader must look at has_view before it
  // uses the view's bytes.
  EXPECT_EQ(slots[1].view.base_level, 1);
  // The count drops for the old texture and rises for the new one; when both are the same, it ends
  // where it was.
  EXPECT_EQ(rb->slot_refs, 1) << "re-registering the same texture keeps its count";
}

// The back end hears of a view that reinterprets the texture's format only
// when the view sets one, it differs, and the slot has a texture.
TEST(NvnPools, ViewFormatHook) {
  const uint64_t pool = texture_pool(2);
  const uint64_t t = texture({1, RGBA8, 8, 8});
  const uint64_t other = view(), same = view(), unset = view();
  call("nvnTextureViewSetFormat", {other, 56});
  call("nvnTextureViewSetFormat", {same, RGBA8});
  // Byte 12 is the view's format field. Writing it directly leaves the mask in the first word at
  // 0, which no setter could do.
  nof::w32(unset + 12, 56);  // a different format without the format bit
  clear_events();
  // Three silent cases: the same format, a format whose bit is not set, and a slot being emptied.
  // Only the registration in slot 1 below meets all the conditions.
  call("nvnTexturePoolRegisterTexture", {pool, 0, t, same});
  call("nvnTexturePoolRegisterTexture", {pool, 0, t, unset});
  call("nvnTexturePoolRegisterTexture", {pool, 0, 0, other});
  EXPECT_TRUE(events("view").empty());
  call("nvnTexturePoolRegisterImage", {pool, 1, t, other});
  EXPECT_EQ(events("view"), std::vector<std::string>{"view format " + rec(record(t)) + " 56"});
}

// What the executor reads of a slot to tell integer textures from float
// ones: the view's format only when the view sets one.
TEST(NvnPools, SlotFormatAsAShaderSamplesIt) {
  // Slots 0 to 2 are filled and slot 3 stays empty, so the table below can tell an empty slot from
  // an index out of range.
  const uint64_t pool = texture_pool(4);
  const uint64_t t = texture({1, RGBA8, 8, 8});
  const uint64_t with_format = view(), without = view();
  call("nvnTextureViewSetFormat", {with_format, 39});
  call("nvnTextureViewSetLevels", {without, 0, 1});
  nof::w32(without + 12, 40);  // a format without the format bit
  call("nvnTexturePoolRegisterTexture", {pool, 0, t, 0});
  call("nvnTexturePoolRegisterTexture", {pool, 1, t, with_format});
  call("nvnTexturePoolRegisterTexture", {pool, 2, t, without});
  const texture_pool_host *h = tpool(pool);
  // A pool of two over the same slots: the live slot right after its last
  // one is not its own.
  const texture_pool_host first_two{h->base, 2, h->slots};
  // Through first_two, index 1 is found and index 2 is not, although h finds it in the same array.
  // The pool's own count must decide, not whether the slot holds a texture.
  struct row {
    const texture_pool_host *pool;
    uint32_t index;
    bool found;
    uint32_t format;
  } rows[] = {
      {h, 0, true, RGBA8},        {h, 1, true, 39},  {h, 2, true, RGBA8}, {h, 3, false, 0},
      {h, 4, false, 0},           {h, ~0u, false, 0}, {nullptr, 0, false, 0},
      {&first_two, 1, true, 39}, {&first_two, 2, false, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.index);
    // A marker that must survive a failed lookup: the function writes the output only when it
    // finds a texture.
    uint32_t format = 0xDEAD;
    EXPECT_EQ(texture_pool_slot_format(r.pool, r.index, &format), r.found);
    EXPECT_EQ(format, r.found ? r.format : 0xDEAD);
  }
}

TEST(NvnPools, SamplerRegistration) {
  const uint64_t pool = sampler_pool(3);
  sampler_slot *slots = spool(pool)->slots;
  const uint64_t b = object(96);
  call("nvnSamplerBuilderSetDefaults", {b});
  call("nvnSamplerBuilderSetMinMagFilter", {b, 1, 1});
  w64(b + 72, 0x1234);  // a stray reserved word must not become a cached sampler
  const uint64_t s = object(64);
  call("nvnSamplerInitialize", {s, b});

  // A made-up handle that is never used as a sampler here; it only makes the slot look as if
  // Vulkan samplers had been cached in it.
  const auto made = reinterpret_cast<VkSampler>(0xABCD);  // as if the back end had made them
  slots[1].sampler = slots[1].nearest = made;
  call("nvnSamplerPoolRegisterSampler", {pool, 1, s});
  // The slot's state is the builder's 64 bytes from byte 8, between the device word and the
  // reserved word at 72, so the stray 0x1234 is left out.
  EXPECT_EQ(memcmp(&slots[1].state, guest_ptr(b + 8), 64), 0);
  EXPECT_EQ(slots[1].sampler, nullptr) << "a changed slot gets new Vulkan samplers";
  EXPECT_EQ(slots[1].nearest, nullptr);
  // Finalizing the sampler leaves the slot's copy intact.
  call("nvnSamplerFinalize", {s});
  // Slot 1 holds a copy of the state, not a pointer to the sampler's record, so it can still be
  // read after Finalize has freed that record.
  EXPECT_EQ(slots[1].state.min_filter, 1u);

  // The state now differs from what slot 1 got, so slot 2 cannot pass by accident. The index
  // 0x100000002 below again counts as 2.
  call("nvnSamplerBuilderSetMinMagFilter", {b, 0, 1});
  slots[2].sampler = slots[2].nearest = made;
  call("nvnSamplerPoolRegisterSamplerBuilder", {pool, 0x100000002ull, b});
  EXPECT_EQ(memcmp(&slots[2].state, guest_ptr(b + 8), 64), 0);
  EXPECT_EQ(slots[2].sampler, nullptr);
  EXPECT_EQ(slots[2].nearest, nullptr);

  // Outside the pool, or without a sampler record, nothing changes.
  const std::vector<uint8_t> before(reinterpret_cast<uint8_t *>(slots), reinterpret_cast<uint8_t *>(slots + 3));
  // A sampler with a live record, so that the index is the only reason for these calls to change
  // nothing.
  const uint64_t live = object(64);
  call("nvnSamplerInitialize", {live, b});
  for (const uint64_t index : {uint64_t{3}, uint64_t{0xFFFFFFFF}}) {
    call("nvnSamplerPoolRegisterSampler", {pool, index, live});
    call("nvnSamplerPoolRegisterSamplerBuilder", {pool, index, b});
  }
  call("nvnSamplerPoolRegisterSampler", {pool, 0, s});  // finalized: no record
  call("nvnSamplerPoolRegisterSamplerBuilder", {pool, 0, 0});
  // Compares all three slots byte for byte with the snapshot, including the cached handles, so a
  // refused call may not even reset those.
  EXPECT_EQ(std::vector<uint8_t>(reinterpret_cast<uint8_t *>(slots), reinterpret_cast<uint8_t *>(slots + 3)), before);
}

// The executor's report of a draw that samples an emptied slot.
// Eight lines in a process: the case runs in a process of its own.
TEST(NvnPools, DeadSlotSampledLine) {
  testsupport::in_own_process([] {
    texture_pool_slot slot{};
    // Format plus one, as an emptied slot keeps it: 38 is stored, and the line prints 0x25, which
    // is 37.
    slot.dead_format = RGBA8 + 1;
    stderr_capture cap;
    // Nine reports for a limit of eight: slots 100 to 107 are logged, the line for 107 adds that
    // further ones are not, and 108 leaves no line.
    for (uint32_t i = 0; i < 9; i++) nvn_dead_slot_sampled(&slot, 100 + i);
    const std::string log = cap.stop();
    std::string want;
    for (uint32_t i = 0; i < 8; i++)
      want += "[nvn] draw samples texture pool slot " + std::to_string(100 + i) +
              ", whose texture (fmt 0x25) was finalized: nothing bound" + (i == 7 ? " (further ones not logged)" : "") +
              "\n";
    EXPECT_EQ(log, want);
  });
}

}  // namespace
