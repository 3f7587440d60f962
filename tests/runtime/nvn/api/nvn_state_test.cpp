// NVN state objects: the packings the setters leave in the game's object
// (the bytes the command records copy) and what the getters answer, as
// tables. Every entry is reached through its NVN name in the HLE table.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/loader/gamelib.h"
#include "core/loader/hle_registry.h"

// Drives NVN state-object setters and getters by name and checks the bytes they leave or the
// values they answer. The three stubs find nothing. Table rows hold lists of calls, which run()
// looks up in the HLE table and applies in order to a 32-byte host buffer. State passes from one
// call to the next only in that buffer, since the guest registers are cleared between calls.
// Buffers start as 0xCC, so untouched bytes stay recognisable, and a row that needs known
// neighbouring fields must call SetDefaults first.
uint64_t loader_find_symbol(const char *) { return 0; }
const char *loader_symbol_at(uint64_t, uint64_t *) { return nullptr; }
const corvgame_tables_t *gamelib_tables(void) { return nullptr; }

namespace {

// One guest call as a table row. x0 is not listed, because run() fills it with the object's
// address; arguments left out of x reach the callee as 0.
struct call {
  const char *name;  // without the "nvn" prefix
  std::vector<uint64_t> x;  // x1..
};

// Runs the calls on one object and answers x0 of the last one.
uint64_t run(uint8_t *object, const std::vector<call> &calls) {
  // Zeroed here so that an empty call list returns 0 and leaves the object alone; getter rows
  // without setup rely on that.
  guest_context ctx{};
  for (const call &c : calls) {
    guest_fn fn = hle_lookup_impl((std::string("nvn") + c.name).c_str());
    EXPECT_NE(fn, nullptr) << c.name;
    // The failure is already recorded above. The remaining calls are dropped, and the returned 0
    // could equal a row's expected value, so it is the recorded failure that exposes a missing
    // name.
    if (!fn) return 0;
    // Clearing the registers for each call keeps the last call's result and arguments from leaking
    // into a call that lists fewer arguments.
    ctx = {};
    // Guest addresses are host addresses here: the entry works directly on the caller's buffer,
    // which must outlive the call.
    ctx.x[0] = reinterpret_cast<uint64_t>(object);
    for (size_t i = 0; i < c.x.size(); i++) ctx.x[1 + i] = c.x[i];
    fn(&ctx);
  }
  // Meaningful only when the last call is a getter; the setter test ignores it.
  return ctx.x[0];
}

// Copies the first n bytes of v as they lie in memory, which gives the low bytes first on a
// little-endian host. le(0x00020100, 4) is 00 01 02 00. n must not exceed 8, the size of v.
std::vector<uint8_t> le(uint64_t v, size_t n) {
  std::vector<uint8_t> b(n);
  memcpy(b.data(), &v, n);
  return b;
}

// Objects start as 0xCC bytes, so a setter that writes too much or too
// little shows; the object is 32 bytes and the packing its first `bytes`.
TEST(StateObjects, SettersPackTheDocumentedBytes) {
  // One packing case: the calls run in order on a fresh object, then its leading bytes must equal
  // `bytes`. The length of `bytes` also sets where the untouched tail begins, so a byte that a
  // setter skips inside the packing is listed as 0xCC.
  struct row {
    const char *what;
    std::vector<call> calls;
    std::vector<uint8_t> bytes;
  };
  // Several rows pass oversized arguments to pin the masking. Channel mask target 9 becomes 9 & 7
  // = 1, and red and blue give the nibble 0101, so bits 4 to 7 read 5: 0xFFFFFF5F. Front stencil
  // operations 9, 10, 11 fill bits 40 to 51 as 0xBA9, while the back face keeps 0x111 above them.
  // For the vertex attribute, format 0x1FF keeps 0xFF, stream 0x25 keeps 5 at bit 8, and offset
  // 0x80010 keeps 0x10 at bit 13, together 0x000205FF.
  const std::vector<row> rows = {
      {"blend defaults", {{"BlendStateSetDefaults", {}}}, {0, 2, 1, 2, 1, 1, 1, 0}},
      {"blend fields",
       {{"BlendStateSetDefaults", {}},
        {"BlendStateSetBlendTarget", {0x105}},
        {"BlendStateSetAdvancedMode", {3}},
        {"BlendStateSetBlendFunc", {4, 5, 6, 0x107}},
        {"BlendStateSetBlendEquation", {2, 0x1FF}},
        {"BlendStateSetAdvancedOverlap", {9}},
        {"BlendStateSetAdvancedPremultipliedSrc", {9}},
        {"BlendStateSetAdvancedNormalizedDst", {9}}},
       {5, 4, 5, 6, 7, 2, 0xFF, 3}},
      {"channel mask defaults", {{"ChannelMaskStateSetDefaults", {}}}, le(0xFFFFFFFF, 4)},
      {"channel mask target 9 is target 1",
       {{"ChannelMaskStateSetDefaults", {}}, {"ChannelMaskStateSetChannelMask", {9, 1, 0, 1, 0}}},
       le(0xFFFFFF5F, 4)},
      {"channel mask arguments tested as 64 bits",
       {{"ChannelMaskStateSetDefaults", {}}, {"ChannelMaskStateSetChannelMask", {7, 0x100000000ull, 0, 0, 2}}},
       le(0x9FFFFFFF, 4)},
      {"colour defaults leave byte 3", {{"ColorStateSetDefaults", {}}}, {0, 3, 8, 0xCC}},
      {"colour blend enable",
       {{"ColorStateSetDefaults", {}},
        {"ColorStateSetBlendEnable", {3, 1}},
        {"ColorStateSetBlendEnable", {7, 0x100000000ull}},
        {"ColorStateSetBlendEnable", {9, 1}},
        {"ColorStateSetBlendEnable", {32 + 1, 1}},
        {"ColorStateSetLogicOp", {0x10C}},
        {"ColorStateSetAlphaTest", {7}}},
       {0x8A, 0x0C, 7, 0xCC}},
      {"colour blend disable", {{"ColorStateSetDefaults", {}}, {"ColorStateSetBlendEnable", {3, 1}},
                                {"ColorStateSetBlendEnable", {3, 0}}}, {0, 3, 8, 0xCC}},
      {"depth-stencil defaults", {{"DepthStencilStateSetDefaults", {}}}, le(0x1111118800020100ull, 8)},
      {"stencil operations of the front face",
       {{"DepthStencilStateSetDefaults", {}}, {"DepthStencilStateSetStencilOp", {1, 9, 10, 11}}},
       le(0x111BA98800020100ull, 8)},
      {"stencil operations of both faces, masked to 4 bits",
       {{"DepthStencilStateSetDefaults", {}}, {"DepthStencilStateSetStencilOp", {3, 0x12, 3, 4}}},
       le(0x4324328800020100ull, 8)},
      {"stencil functions",
       {{"DepthStencilStateSetDefaults", {}},
        {"DepthStencilStateSetStencilFunc", {3, 0x15}},
        {"DepthStencilStateSetStencilFunc", {2, 7}}},
       le(0x1111117500020100ull, 8)},
      {"depth-stencil bytes",
       {{"DepthStencilStateSetDefaults", {}},
        {"DepthStencilStateSetDepthTestEnable", {1}},
        {"DepthStencilStateSetDepthWriteEnable", {0}},
        {"DepthStencilStateSetDepthFunc", {0x104}},
        {"DepthStencilStateSetStencilTestEnable", {1}}},
       le(0x1111118801040001ull, 8)},
      {"multisample defaults",
       {{"MultisampleStateSetDefaults", {}}},
       {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"multisample fields",
       {{"MultisampleStateSetDefaults", {}},
        {"MultisampleStateSetMultisampleEnable", {0}},
        {"MultisampleStateSetSamples", {0x100000004ull}},
        {"MultisampleStateSetRasterSamples", {8}},
        {"MultisampleStateSetAlphaToCoverageEnable", {1}},
        {"MultisampleStateSetAlphaToCoverageDither", {0}},
        {"MultisampleStateSetCoverageToColorEnable", {1}},
        {"MultisampleStateSetCoverageToColorOutput", {5}},
        {"MultisampleStateSetCoverageModulationMode", {2}},
        {"MultisampleStateSetSampleLocations", {0, 0, 0}},
        {"MultisampleStateSetSampleLocationsEnable", {1}},
        {"MultisampleStateSetSampleLocationsGridEnable", {1}}},
       {0, 0, 0, 0, 4, 0, 0, 0, 8, 0, 0, 0, 1, 0, 1, 5, 2, 0, 0, 0, 0, 0, 0, 0}},
      {"polygon defaults", {{"PolygonStateSetDefaults", {}}}, le(0x00020100, 4)},
      {"polygon fields",
       {{"PolygonStateSetDefaults", {}},
        {"PolygonStateSetCullFace", {2}},
        {"PolygonStateSetFrontFace", {0}},
        {"PolygonStateSetPolygonMode", {0x101}},
        {"PolygonStateSetPolygonOffsetEnables", {6}}},
       {2, 0, 1, 6}},
      {"vertex attribute defaults", {{"VertexAttribStateSetDefaults", {}}}, le(0, 4)},
      {"vertex attribute format keeps the stream index",
       {{"VertexAttribStateSetDefaults", {}},
        {"VertexAttribStateSetStreamIndex", {0x25}},
        {"VertexAttribStateSetFormat", {0x1FF, 0x80010}}},
       le(0x000205FF, 4)},
      {"vertex stream", {{"VertexStreamStateSetDefaults", {}}, {"VertexStreamStateSetStride", {0x100000010ull}},
                         {"VertexStreamStateSetDivisor", {3}}}, le(0x0000000300000010ull, 8)},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    uint8_t object[32];
    memset(object, 0xCC, sizeof object);
    // The result is dropped because the setters are judged by the object's bytes alone.
    run(object, r.calls);
    EXPECT_EQ(std::vector<uint8_t>(object, object + r.bytes.size()), r.bytes);
    // Checks the tail: a 4-byte packing leaves 28 bytes that must still be 0xCC. A row may list at
    // most 32 bytes; a longer one would make the subtraction wrap and the ranges run past the
    // object.
    EXPECT_EQ(std::vector<uint8_t>(object + r.bytes.size(), object + 32), std::vector<uint8_t>(32 - r.bytes.size(), 0xCC))
        << "nothing written behind the packing";
  }
}

// Checks getters that answer in x0. Setup and getter run separately on the same object, so the
// answer can come only from its bytes or from a constant.
TEST(StateObjects, GettersAnswerTheirFields) {
  struct row {
    const char *what;
    // May be empty, in which case the getter reads an object full of 0xCC.
    std::vector<call> setup;
    call getter;
    uint64_t x0;
  };
  // Rows without setup show answers that do not depend on the object: overlap is 0 and the two
  // advanced flags are 1 although the bytes are 0xCC. The sample-location getters likewise answer
  // 0 after an enable of 1. Narrow fields come back zero-extended: depth function 0x1FF is stored
  // as 0xFF and read as 0xFF. Asking for the stencil function of both faces (3) answers the back
  // one, 9, not the front one, 4. Blend enable of target 11 is 0 even with target 3 on, so the
  // getter does not wrap at 8.
  const std::vector<row> rows = {
      {"blend target", {{"BlendStateSetDefaults", {}}, {"BlendStateSetBlendTarget", {6}}}, {"BlendStateGetBlendTarget", {}}, 6},
      {"advanced mode", {{"BlendStateSetAdvancedMode", {0x1F3}}}, {"BlendStateGetAdvancedMode", {}}, 0xF3},
      {"advanced overlap", {}, {"BlendStateGetAdvancedOverlap", {}}, 0},
      {"premultiplied source", {}, {"BlendStateGetAdvancedPremultipliedSrc", {}}, 1},
      {"normalized destination", {}, {"BlendStateGetAdvancedNormalizedDst", {}}, 1},
      {"logic op", {{"ColorStateSetDefaults", {}}}, {"ColorStateGetLogicOp", {}}, 3},
      {"alpha test", {{"ColorStateSetDefaults", {}}}, {"ColorStateGetAlphaTest", {}}, 8},
      {"blend enable of target 3", {{"ColorStateSetDefaults", {}}, {"ColorStateSetBlendEnable", {3, 1}}},
       {"ColorStateGetBlendEnable", {3}}, 1},
      {"blend enable of target 2", {{"ColorStateSetDefaults", {}}, {"ColorStateSetBlendEnable", {3, 1}}},
       {"ColorStateGetBlendEnable", {2}}, 0},
      {"blend enable beyond target 7", {{"ColorStateSetDefaults", {}}, {"ColorStateSetBlendEnable", {3, 1}}},
       {"ColorStateGetBlendEnable", {3 + 8}}, 0},
      {"depth func zero-extended", {{"DepthStencilStateSetDepthFunc", {0x1FF}}}, {"DepthStencilStateGetDepthFunc", {}}, 0xFF},
      {"depth test", {{"DepthStencilStateSetDefaults", {}}}, {"DepthStencilStateGetDepthTestEnable", {}}, 0},
      {"depth write", {{"DepthStencilStateSetDefaults", {}}}, {"DepthStencilStateGetDepthWriteEnable", {}}, 1},
      {"stencil test", {{"DepthStencilStateSetStencilTestEnable", {1}}}, {"DepthStencilStateGetStencilTestEnable", {}}, 1},
      {"stencil func, both faces read the back", {{"DepthStencilStateSetDefaults", {}},
       {"DepthStencilStateSetStencilFunc", {1, 4}}, {"DepthStencilStateSetStencilFunc", {2, 9}}},
       {"DepthStencilStateGetStencilFunc", {3}}, 9},
      {"stencil func, front", {{"DepthStencilStateSetDefaults", {}},
       {"DepthStencilStateSetStencilFunc", {1, 4}}, {"DepthStencilStateSetStencilFunc", {2, 9}}},
       {"DepthStencilStateGetStencilFunc", {1}}, 4},
      {"samples", {{"MultisampleStateSetSamples", {16}}}, {"MultisampleStateGetSamples", {}}, 16},
      {"raster samples", {{"MultisampleStateSetRasterSamples", {0xFFFFFFFF}}}, {"MultisampleStateGetRasterSamples", {}}, 0xFFFFFFFF},
      {"multisample enable", {{"MultisampleStateSetDefaults", {}}}, {"MultisampleStateGetMultisampleEnable", {}}, 1},
      {"alpha-to-coverage", {{"MultisampleStateSetDefaults", {}}}, {"MultisampleStateGetAlphaToCoverageEnable", {}}, 0},
      {"alpha-to-coverage dither", {{"MultisampleStateSetDefaults", {}}}, {"MultisampleStateGetAlphaToCoverageDither", {}}, 1},
      {"coverage to colour", {{"MultisampleStateSetCoverageToColorEnable", {1}}}, {"MultisampleStateGetCoverageToColorEnable", {}}, 1},
      {"coverage output", {{"MultisampleStateSetCoverageToColorOutput", {3}}}, {"MultisampleStateGetCoverageToColorOutput", {}}, 3},
      {"coverage modulation", {{"MultisampleStateSetCoverageModulationMode", {2}}}, {"MultisampleStateGetCoverageModulationMode", {}}, 2},
      {"sample locations", {{"MultisampleStateSetSampleLocationsEnable", {1}}}, {"MultisampleStateGetSampleLocationsEnable", {}}, 0},
      {"sample location grid", {{"MultisampleStateSetSampleLocationsGridEnable", {1}}},
       {"MultisampleStateGetSampleLocationsGridEnable", {}}, 0},
      {"cull face", {{"PolygonStateSetDefaults", {}}}, {"PolygonStateGetCullFace", {}}, 0},
      {"front face", {{"PolygonStateSetDefaults", {}}}, {"PolygonStateGetFrontFace", {}}, 1},
      {"polygon mode", {{"PolygonStateSetDefaults", {}}}, {"PolygonStateGetPolygonMode", {}}, 2},
      {"polygon offset", {{"PolygonStateSetPolygonOffsetEnables", {5}}}, {"PolygonStateGetPolygonOffsetEnables", {}}, 5},
      {"stream index", {{"VertexAttribStateSetDefaults", {}}, {"VertexAttribStateSetStreamIndex", {0x3F}}},
       {"VertexAttribStateGetStreamIndex", {}}, 31},
      {"stride", {{"VertexStreamStateSetStride", {64}}}, {"VertexStreamStateGetStride", {}}, 64},
      {"divisor", {{"VertexStreamStateSetDivisor", {2}}}, {"VertexStreamStateGetDivisor", {}}, 2},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    uint8_t object[32];
    memset(object, 0xCC, sizeof object);
    run(object, r.setup);
    // The full 64-bit x0 is compared, so stray upper bits fail too: raster samples 0xFFFFFFFF must
    // not come back sign-extended.
    EXPECT_EQ(run(object, {r.getter}), r.x0);
  }
}

// Getters that write through out pointers write exactly their width.
TEST(StateObjects, OutPointerGettersWriteTheirWidth) {
  // One case for a getter with out pointers. The number of `values` decides how many pointers are
  // passed, and they follow the leading arguments in the registers.
  struct row {
    const char *what;
    std::vector<call> setup;
    const char *getter;
    std::vector<uint64_t> leading;  // arguments before the out pointers
    int width;                      // bytes written per out pointer
    std::vector<uint64_t> values;
  };
  // The stencil rows give the faces different operations, front 9, 10, 11 and back 2, 3, 4, so
  // reading the wrong face shows; face 3 must answer the back. The channel mask rows change target
  // 1 only, and target 2 must still read all ones.
  const std::vector<row> rows = {
      {"blend factors", {{"BlendStateSetDefaults", {}}}, "BlendStateGetBlendFunc", {}, 4, {2, 1, 2, 1}},
      {"blend equations", {{"BlendStateSetDefaults", {}}, {"BlendStateSetBlendEquation", {3, 4}}},
       "BlendStateGetBlendEquation", {}, 4, {3, 4}},
      {"channel mask of target 1",
       {{"ChannelMaskStateSetDefaults", {}}, {"ChannelMaskStateSetChannelMask", {9, 1, 0, 1, 0}}},
       "ChannelMaskStateGetChannelMask", {1}, 1, {1, 0, 1, 0}},
      {"channel mask of target 2",
       {{"ChannelMaskStateSetDefaults", {}}, {"ChannelMaskStateSetChannelMask", {9, 1, 0, 1, 0}}},
       "ChannelMaskStateGetChannelMask", {2}, 1, {1, 1, 1, 1}},
      {"stencil ops, back",
       {{"DepthStencilStateSetDefaults", {}}, {"DepthStencilStateSetStencilOp", {1, 9, 10, 11}},
        {"DepthStencilStateSetStencilOp", {2, 2, 3, 4}}},
       "DepthStencilStateGetStencilOp", {3}, 4, {2, 3, 4}},
      {"stencil ops, front",
       {{"DepthStencilStateSetDefaults", {}}, {"DepthStencilStateSetStencilOp", {1, 9, 10, 11}},
        {"DepthStencilStateSetStencilOp", {2, 2, 3, 4}}},
       "DepthStencilStateGetStencilOp", {1}, 4, {9, 10, 11}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    uint8_t object[32];
    memset(object, 0xCC, sizeof object);
    run(object, r.setup);
    // Each slot is 8 bytes wide, more than these getters write, and prefilled with 0xEE so that a
    // write that is too wide or too narrow changes the comparison.
    std::vector<uint64_t> outs(r.values.size(), 0xEEEEEEEEEEEEEEEEull);
    std::vector<uint64_t> x = r.leading;
    // outs already has its final size, so the addresses stay valid; growing it after this point
    // would leave them dangling.
    for (auto &o : outs) x.push_back(reinterpret_cast<uint64_t>(&o));
    run(object, {{r.getter, x}});
    for (size_t i = 0; i < outs.size(); i++) {
      // Mask of the bytes the getter must leave alone: width 4 gives 0xFFFFFFFF00000000, width 1
      // gives 0xFFFFFFFFFFFFFF00. Width 8 is handled apart because shifting a 64-bit value by 64
      // is undefined.
      const uint64_t keep = r.width == 8 ? 0 : ~0ull << (8 * r.width);
      // The value sits in the low bytes under the surviving fill. A blend factor of 2 at width 4
      // must read 0xEEEEEEEE00000002, and a channel flag of 1 at width 1 must read
      // 0xEEEEEEEEEEEEEE01.
      EXPECT_EQ(outs[i], (0xEEEEEEEEEEEEEEEEull & keep) | r.values[i]) << i;
    }
  }
}

// The format getter writes the format as 32 bits and the offset as 64; the
// offset keeps only its low 19 bits.
TEST(StateObjects, VertexAttributeOffsetKeepsNineteenBits) {
  // The offsets sit around the 19-bit limit: 0x7FFFF is the largest that survives, 0x80000 has
  // only bit 19 set and becomes 0, and 0x80010 becomes 0x10. The last case also cuts the format
  // 0x1FF to 0xFF.
  struct {
    uint64_t format, offset, read_format, read_offset;
  } cases[] = {{0x12, 0x80000, 0x12, 0}, {0x12, 0x7FFFF, 0x12, 0x7FFFF}, {0x1FF, 0x80010, 0xFF, 0x10}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.offset);
    uint8_t object[32];
    memset(object, 0xCC, sizeof object);
    // All ones, so upper bits that the getter does not write remain visible.
    uint64_t fmt = ~0ull, off = ~0ull;
    run(object, {{"VertexAttribStateSetDefaults", {}},
                 {"VertexAttribStateSetFormat", {c.format, c.offset}},
                 {"VertexAttribStateGetFormat", {reinterpret_cast<uint64_t>(&fmt), reinterpret_cast<uint64_t>(&off)}}});
    // The upper half must keep its ones, which proves a 32-bit write: format 0x1FF reads back as
    // 0xFFFFFFFF000000FF.
    EXPECT_EQ(fmt, 0xFFFFFFFF00000000ull | c.read_format);
    // No fill may remain here: a 32-bit write of the offset would leave ones in the upper half and
    // fail.
    EXPECT_EQ(off, c.read_offset);
  }
}

}  // namespace
