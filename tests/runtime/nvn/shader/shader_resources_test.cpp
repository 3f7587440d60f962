// Resource declarations: every rule of the binding map as the text declares
// it, by stage and guest-heap mode. Each program passes the compile gate;
// shader_bindings_vk_test proves the same map at pipeline creation.
#include <gtest/gtest.h>

#include <string>

#include "nvn/shader/maxwell_emit.h"
#include "nvn/shader/shader_resources.h"
#include "support/shader_gate.h"

namespace {

// Checks the GLSL resource declarations that the emitter writes for hand-built programs, with no
// guest code decoded. A test fills in a program's context and result fields as a translation would
// leave them, hands it to finish, and searches the returned text for exact declarations. The heap
// layout and several other choices come from process-wide maxwell_ globals, which have to be set
// before finish runs. SetUp puts them back to one baseline before each test, so a test changes
// just the ones it is about and needs no teardown.
class Resources : public ::testing::Test {
 protected:
  void SetUp() override {
    maxwell_gmem_chunk_shift = 0;
    maxwell_gmem_lazy = 0;
    maxwell_gmem_mirror = 0;
    maxwell_gmem_fs_miss = 0;
    maxwell_gmem_size = 0xd0000000ull;
    maxwell_glsl_tint_branch = 0;
    maxwell_glsl_push = 0;
  }
};

// Holds the context a test edits before emission. It has no destructor: finish passes the context
// to glsl_finish, and from then on tests read only the result held by finished, not ctx or res().
struct program {
  maxwell_ctx *ctx;
  explicit program(int stage, const shader_key *key = nullptr) : ctx(maxwell_ctx_new(stage, key)) {
    // A geometry program gets its output topology and vertex limit here so that the tests need not
    // set them; StageInterfaces expects both back in its output layout line.
    if (stage == MAXWELL_STAGE_GS) {
      ctx->gs_topology = "triangle_strip";
      ctx->gs_max_vertices = 3;
    }
  }
  maxwell_result *res() { return ctx->res; }
};

// Owns the emitted result and frees it when it goes out of scope, so error strings and reflection
// fields such as cb_static_bytes are valid only while this object lives.
struct finished {
  maxwell_result *r;
  explicit finished(maxwell_result *res) : r(res) {}
  ~finished() { maxwell_free(r); }
  // Null GLSL becomes an empty string, so a failed emission makes searches miss instead of
  // building a string from null. A negative check would then pass by itself; the failure is
  // reported in finish.
  std::string text() const { return r->glsl ? r->glsl : ""; }
  // Plain substring search, so whitespace counts. A multi-line needle also fixes the order of the
  // declarations and that nothing stands between them.
  bool has(const std::string &s) const { return text().find(s) != std::string::npos; }
};

// Emits the program and puts it through the compile gate. The checks are EXPECT because a function
// that returns a value cannot use ASSERT, so a failure is recorded and the test goes on.
finished finish(program &p) {
  finished f(glsl_finish(p.ctx, false));
  std::string error;
  EXPECT_NE(f.r->glsl, nullptr) << f.r->error;
  EXPECT_TRUE(shader_gate(f.r, nullptr, error)) << error;
  return f;
}

// The binding equals the buffer index and the set depends on the stage. The array length is the
// larger of the byte size over 16 and the static slot count: buffer 3 has 0x200 / 16 = 32 against
// 2 slots, buffer 17 has 0x100 / 16 = 16 against 40 slots, and buffer 0, given no size, gets its 1
// slot.
TEST_F(Resources, ConstantBuffersInTheProgramsSet) {
  struct cb_case {
    int stage;
    int set;
  };
  for (const cb_case c : {cb_case{0, 0}, cb_case{1, 1}, cb_case{2, 3}, cb_case{5, 0}}) {
    program p(c.stage);
    p.res()->cb_mask = 1u << 0 | 1u << 3 | 1u << 5 | 1u << 17;
    p.ctx->cb_slots[0] = 1;
    p.res()->cb_bytes[3] = 0x200;  // 32 elements, more than its 2 static slots
    p.ctx->cb_slots[3] = 2;
    p.res()->cb_dynamic_mask = 1u << 5;  // register-indexed: at least 4096 elements
    p.res()->cb_bytes[5] = 0x10000;
    p.ctx->cb_slots[17] = 40;  // more static slots than bytes needed
    p.res()->cb_bytes[17] = 0x100;
    finished f = finish(p);
    const std::string s = std::to_string(c.set);
    EXPECT_TRUE(f.has("layout(std140, set = " + s + ", binding = 0) uniform CB0 { uvec4 cb0[1]; };\n")) << f.text();
    EXPECT_TRUE(f.has("layout(std140, set = " + s + ", binding = 3) uniform CB3 { uvec4 cb3[32]; };\n"));
    EXPECT_TRUE(f.has("layout(std140, set = " + s + ", binding = 5) uniform CB5 { uvec4 cb5[4096]; };\n"));
    EXPECT_TRUE(f.has("layout(std140, set = " + s + ", binding = 17) uniform CB17 { uvec4 cb17[40]; };\n"));
    // The static bytes follow the slots alone at 16 bytes each, not the declared length: 2 slots
    // give 32 though 512 bytes are declared, and 40 give 640. Buffer 5 is reached by register only
    // and has no static slots, so it gives 0.
    EXPECT_EQ(f.r->cb_static_bytes[3], 32u);
    EXPECT_EQ(f.r->cb_static_bytes[5], 0u);
    EXPECT_EQ(f.r->cb_static_bytes[17], 640u);
  }
}

// Both kinds live in one set without colliding because texture slot k binds at 32 + k, above the
// buffer indices used here.
TEST_F(Resources, FragmentBuffersAndTexturesShareSetOne) {
  program p(MAXWELL_STAGE_FS);
  p.res()->cb_mask = 1u << 0 | 1u << 3;
  p.ctx->cb_slots[0] = p.ctx->cb_slots[3] = 1;
  p.res()->tex_count = 2;
  p.res()->tex[0].type = MAXWELL_TEX_2D;
  p.res()->tex[1].type = MAXWELL_TEX_2D;
  finished f = finish(p);
  for (const char *line : {"set = 1, binding = 0) uniform CB0", "set = 1, binding = 3) uniform CB3",
                           "layout(set = 1, binding = 32) uniform sampler2D t0;\n",
                           "layout(set = 1, binding = 33) uniform sampler2D t1;\n"})
    EXPECT_TRUE(f.has(line)) << line;
}

// With a chunk shift of 0 the heap is one storage buffer at binding 17 of the program's own set,
// indexed by word. A program that only reads gets a readonly buffer and no write macros.
TEST_F(Resources, GuestHeapAsOneBuffer) {
  {
    program p(MAXWELL_STAGE_VS);
    p.res()->gmem_access = 1;
    finished f = finish(p);
    EXPECT_TRUE(f.has("layout(std430, set = 0, binding = 17) readonly buffer GMem { uint w[]; } gmem_;\n"
                      "#define GMR(i) gmem_.w[i]\n"))
        << f.text();
    EXPECT_FALSE(f.has("GMW"));
  }
  program p(MAXWELL_STAGE_GS);
  p.res()->gmem_access = p.res()->gmem_write = 1;
  // Bit 0 is add, bit 1 min and bit 5 xor, so the mask is 0x3D. No separate check for min is
  // needed: the expected text has atomicMax directly after atomicAdd, and a min macro between them
  // would break the match.
  p.ctx->atomics = 0x3F & ~(1u << 1);  // all but min
  finished f = finish(p);
  EXPECT_TRUE(f.has("layout(std430, set = 3, binding = 17) buffer GMem { uint w[]; } gmem_;\n"
                    "#define GMR(i) gmem_.w[i]\n"
                    "#define GMW(i, v) gmem_.w[i] = (v)\n#define GMAND(i, m) atomicAnd(gmem_.w[i], m)\n"
                    "#define GMOR(i, m) atomicOr(gmem_.w[i], m)\n"
                    "#define GMATOM_atomicAdd(i, v) atomicAdd(gmem_.w[i], v)\n"
                    "#define GMATOM_atomicMax(i, v) atomicMax(gmem_.w[i], v)\n"
                    "#define GMATOM_atomicAnd(i, v) atomicAnd(gmem_.w[i], v)\n"
                    "#define GMATOM_atomicOr(i, v) atomicOr(gmem_.w[i], v)\n"
                    "#define GMATOM_atomicXor(i, v) atomicXor(gmem_.w[i], v)\n"))
      << f.text();
}

// The chunk count rounds up, and the word index splits into chunk number and offset: word 0x80001
// gives c = 2 and o = 1. The chunks bind from 0 in a set apart from the program's constant
// buffers, set 2 for fragment and set 1 for compute. A chunk number past the last one falls
// through every test, so a read returns 0.
TEST_F(Resources, GuestHeapInChunks) {
  maxwell_gmem_chunk_shift = 20;   // 1 MiB chunks: 2^18 words each
  maxwell_gmem_size = 0x280000;    // 2.5 MiB: three chunks
  {
    program p(MAXWELL_STAGE_FS);
    p.res()->gmem_access = 1;
    finished f = finish(p);
    EXPECT_TRUE(f.has("layout(std430, set = 2, binding = 0) readonly buffer GMem0 { uint w[]; } gmem0_;\n"
                      "layout(std430, set = 2, binding = 1) readonly buffer GMem1 { uint w[]; } gmem1_;\n"
                      "layout(std430, set = 2, binding = 2) readonly buffer GMem2 { uint w[]; } gmem2_;\n"
                      "uint GMR_(uint i) { uint c = i >> 18u, o = i & 0x3ffffu;\n"
                      "  if (c == 0u) return gmem0_.w[o];\n  if (c == 1u) return gmem1_.w[o];\n"
                      "  if (c == 2u) return gmem2_.w[o];\n  return 0u; }\n#define GMR(i) GMR_(i)\n"))
        << f.text();
    EXPECT_FALSE(f.has("GMem3"));
    EXPECT_FALSE(f.has("GMW"));
  }
  {
    program p(MAXWELL_STAGE_CS);
    p.res()->gmem_access = p.res()->gmem_write = 1;
    // Asks for xor alone. Its helper is a function that carries the GMATOM_ name itself, while
    // GMW, GMAND and GMOR are macros over functions with a trailing underscore.
    p.ctx->atomics = 1u << 5;
    finished f = finish(p);
    EXPECT_TRUE(f.has("layout(std430, set = 1, binding = 2) buffer GMem2 { uint w[]; } gmem2_;\n"));
    EXPECT_TRUE(f.has("void GMW_(uint i, uint v) { uint c = i >> 18u, o = i & 0x3ffffu;\n"
                      "  if (c == 0u) { gmem0_.w[o] = v; return; }\n"));
    EXPECT_TRUE(f.has("  if (c == 2u) { atomicOr(gmem2_.w[o], v); return; }\n}\n"
                      "#define GMW(i, v) GMW_(i, v)\n#define GMAND(i, m) GMAND_(i, m)\n#define GMOR(i, m) GMOR_(i, m)\n"));
    EXPECT_TRUE(f.has("void GMATOM_atomicXor(uint i, uint v) { uint c = i >> 18u, o = i & 0x3ffffu;\n"
                      "  if (c == 0u) { atomicXor(gmem0_.w[o], v); return; }\n"));
  }
  // No heap at all: no buffers, reads give 0, writes do nothing.
  maxwell_gmem_size = 0;
  // The shift is still 20, so the helpers keep their index split but have no chunk branches. They
  // must still be declared, since the program body may call them.
  program p(MAXWELL_STAGE_VS);
  p.res()->gmem_access = p.res()->gmem_write = 1;
  finished f = finish(p);
  EXPECT_FALSE(f.has("buffer GMem"));
  EXPECT_TRUE(f.has("uint GMR_(uint i) { uint c = i >> 18u, o = i & 0x3ffffu;\n  return 0u; }\n"));
  EXPECT_TRUE(f.has("void GMW_(uint i, uint v) { uint c = i >> 18u, o = i & 0x3ffffu;\n}\n"));
}

// Here chunks are reached by address through a table. The baseline size would need only 0xd0000000
// >> 24 = 208 chunks, but the tables have 256 entries, which at 16 MiB each span the full 32-bit
// range.
TEST_F(Resources, GuestHeapInLazilyImportedChunks) {
  maxwell_gmem_chunk_shift = 24;  // 2^22 words per chunk
  maxwell_gmem_lazy = 1;
  {
    program p(MAXWELL_STAGE_CS);
    p.res()->gmem_access = 1;
    finished f = finish(p);
    EXPECT_TRUE(f.has("#version 460\n#extension GL_EXT_buffer_reference : require\n"));
    // A table entry holds the chunk's address in x (low half) and y (high half) and its length in
    // words in z. An offset below z is loaded through the reference. Otherwise gmiss counts the
    // miss for that chunk and keeps the lowest word index missed, and the read returns 0; an entry
    // with z = 0 therefore misses on every access.
    EXPECT_TRUE(f.has("layout(std140, set = 1, binding = 0) uniform GChunks { uvec4 gchunk[256]; };\n"
                      "layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer GW { uint w[]; };\n"
                      "layout(std430, set = 1, binding = 1) buffer GMiss { uint n[256]; uint w[256]; } gmiss_;\n"
                      "void gmiss(uint c, uint i) { atomicAdd(gmiss_.n[c], 1u); atomicMin(gmiss_.w[c], i); }\n"
                      "#define GMC(i) ((i) >> 22u)\n#define GMO(i) ((i) & 0x3fffffu)\n"
                      "uint GMR1(uint i) { uint o; uint c = GMC(i); o = GMO(i); uvec4 e = gchunk[c]; if (o < e.z) { GW p = "
                      "GW((uint64_t(e.y) << 32) | uint64_t(e.x)); return p.w[o]; } gmiss(c, i); return 0u; }\n"))
        << f.text();
    // The last of the four words must be inside the chunk as well: with e.z = 100, offset 96
    // passes because 99 < 100, and offset 97 does not.
    EXPECT_TRUE(f.has("uvec4 GMR4(uint i) { uint o; uint c = GMC(i); o = GMO(i); uvec4 e = gchunk[c]; if (o + 3u < e.z)"));
    EXPECT_FALSE(f.has("GDir"));
    EXPECT_FALSE(f.has("GMW1"));
    EXPECT_TRUE(f.has("#define GMR(i) GMR1(i)\n"));
  }
  {
    // Vertex programs: four direct windows in set 2 and their bounds pushed.
    program p(MAXWELL_STAGE_VS);
    p.res()->gmem_access = p.res()->gmem_write = 1;
    p.ctx->atomics = 1u << 0;
    finished f = finish(p);
    EXPECT_TRUE(f.has("layout(std140, set = 2, binding = 0) uniform GChunks"));
    // The windows take bindings 2 to 5, after the chunk table at 0 and the miss buffer at 1.
    EXPECT_TRUE(f.has("layout(push_constant) uniform GDirect { uvec4 gd[4]; };\n"
                      "layout(std430, set = 2, binding = 2) buffer GDir0 { uint w[]; } gdir0_;\n"));
    EXPECT_TRUE(f.has("layout(std430, set = 2, binding = 5) buffer GDir3 { uint w[]; } gdir3_;\n"));
    // The window start is in gd[k].x and its length in words in gd[k].y. The subtraction is
    // unsigned, so an index below the start wraps to a huge offset and one comparison covers both
    // ends: start 100 and index 99 give 0xffffffff. Wide accesses test o as well as o + 1u because
    // that wrapped offset plus one is 0, which would pass alone.
    EXPECT_TRUE(f.has("uint GMR1(uint i) { uint o; o = i - gd[0].x; if (o < gd[0].y) { return gdir0_.w[o]; }"));
    // A wide access must end inside the window too.
    EXPECT_TRUE(f.has("void GMW2(uint i, uvec2 v) { uint o; o = i - gd[0].x; if (o < gd[0].y && o + 1u < gd[0].y) { "
                      "gdir0_.w[o] = v.x; gdir0_.w[o + 1u] = v.y; return; }"));
    EXPECT_TRUE(f.has("void GMATOM_atomicAdd(uint i, uint v) { uint o; o = i - gd[0].x; if (o < gd[0].y) { "
                      "atomicAdd(gdir0_.w[o], v); return; }"));
    EXPECT_TRUE(f.has("#define GMW(i, v) GMW1(i, v)\n#define GMAND(i, m) GMAND1(i, m)\n#define GMOR(i, m) GMOR1(i, m)\n"));
  }
  // Fragment programs report misses only when asked, when writing, or under
  // early fragment tests.
  struct fs_case {
    // The first four are inputs, and miss and early are the expected outcome.
    uint8_t fs_miss, write, discard, depth;
    bool miss, early;
  };
  // With no inputs set, early tests are declared and misses are reported. Asking for misses or
  // writing keeps the reports but drops early tests. Discard or a depth output drops both, unless
  // misses are asked for, as in the last row.
  const fs_case cases[] = {
      {0, 0, 0, 0, true, true},  {1, 0, 0, 0, true, false}, {0, 1, 0, 0, true, false},
      {0, 0, 1, 0, false, false}, {0, 0, 0, 1, false, false}, {1, 0, 1, 0, true, false},
  };
  for (const fs_case &c : cases) {
    maxwell_gmem_fs_miss = c.fs_miss;
    program p(MAXWELL_STAGE_FS);
    p.res()->gmem_access = 1;
    p.res()->gmem_write = c.write;
    p.res()->uses_discard = c.discard;
    p.ctx->fs_depth = c.depth;
    finished f = finish(p);
    // Names the failing row by its four inputs, for example 0010 for discard alone.
    SCOPED_TRACE(testing::Message() << int(c.fs_miss) << int(c.write) << int(c.discard) << int(c.depth));
    EXPECT_EQ(f.has("buffer GMiss"), c.miss);
    // Without reporting, gmiss stays as an empty function, because the read helpers call it
    // whatever the case.
    EXPECT_EQ(f.has("void gmiss(uint c, uint i) { }\n"), !c.miss);
    EXPECT_EQ(f.has("layout(early_fragment_tests) in;\n"), c.early);
  }
}

// The fast map adds a uniform table at binding 20 and a storage buffer at 21, both in the
// program's own set: 0 for compute, 1 for fragment.
TEST_F(Resources, FastGuestMemoryMap) {
  {
    program p(MAXWELL_STAGE_CS);
    p.res()->gmem_access = p.res()->gmem_fast = 1;
    finished f = finish(p);
    EXPECT_TRUE(f.has("layout(std140, set = 0, binding = 20) uniform GMap { uvec4 gmap[17]; };\n"
                      "layout(std430, set = 0, binding = 21) readonly buffer GFast { uint w[]; } gfast_;\n"
                      "uint gfind(uint g) {"))
        << f.text();
    EXPECT_FALSE(f.has("gfindw"));
  }
  {
    program p(MAXWELL_STAGE_CS);
    p.res()->gmem_access = p.res()->gmem_fast = p.res()->gmem_write = 1;
    finished f = finish(p);
    // The write path's gfindw stores marks into gfast_ itself, so the buffer must lose its
    // readonly qualifier once the program writes.
    EXPECT_TRUE(f.has("binding = 21) buffer GFast"));
    EXPECT_TRUE(f.has("uint gfindw(uint g) {"));
    EXPECT_TRUE(f.has("gfast_.w[0x7fffc0u + i] = gmap[16].y;"));
  }
  // The mirror writes through the heap buffer: no marking find.
  maxwell_gmem_mirror = 1;
  program p(MAXWELL_STAGE_FS);
  p.res()->gmem_access = p.res()->gmem_fast = p.res()->gmem_write = 1;
  finished f = finish(p);
  EXPECT_TRUE(f.has("layout(std140, set = 1, binding = 20) uniform GMap"));
  EXPECT_FALSE(f.has("gfindw"));
}

// The table is declared when the context asks for it, in the stage's own set at binding 18, and
// uses_rscale reports whether that happened. A vertex program asks here too, yet gets neither the
// declaration nor the flag. A key with flip_x needs one more entry, 66 instead of 65.
TEST_F(Resources, RenderScaleOutsideTheVertexStage) {
  shader_key mirrored{};
  mirrored.flip_x = 1;
  struct rs_case {
    int stage;
    const shader_key *key;
    const char *line;  // null: not declared
  };
  const rs_case cases[] = {
      {1, nullptr, "layout(std140, set = 1, binding = 18) uniform RScale { vec4 rscale[65]; };\n"},
      {1, &mirrored, "layout(std140, set = 1, binding = 18) uniform RScale { vec4 rscale[66]; };\n"},
      {2, nullptr, "layout(std140, set = 3, binding = 18) uniform RScale { vec4 rscale[65]; };\n"},
      {5, nullptr, "layout(std140, set = 0, binding = 18) uniform RScale { vec4 rscale[65]; };\n"},
      {0, nullptr, nullptr},
  };
  for (const rs_case &c : cases) {
    program p(c.stage, c.key);
    p.ctx->rscale = 1;
    finished f = finish(p);
    if (c.line) {
      EXPECT_TRUE(f.has(c.line)) << f.text();
      EXPECT_EQ(f.r->uses_rscale, 1);
    } else {
      EXPECT_FALSE(f.has("RScale"));
      EXPECT_EQ(f.r->uses_rscale, 0);
    }
  }
}

// Puts all rows into a single program, so the row number is at once the slot, the suffix of the
// name and the offset from binding 32. Reordering rows therefore stays consistent, and the gate
// compiles all the kinds together.
TEST_F(Resources, TexturesAndImagesBySlot) {
  struct tex_case {
    uint8_t type, shadow, image;
    const char *decl;
    const char *size_fn;
  };
  // The size helper returns an ivec3 for every sampler kind, padding missing dimensions with 1. A
  // 1D array is rearranged so that its layer count lands in z, as for the other arrays: 64 texels
  // with 5 layers give (64, 1, 5). Storage images get no helper, hence the null.
  const tex_case cases[] = {
      {0, 0, 0, "sampler1D t%d", "return ivec3(textureSize(t%d, l), 1, 1);"},
      {0, 1, 0, "sampler1DShadow t%d", "return ivec3(textureSize(t%d, l), 1, 1);"},
      {1, 0, 0, "sampler2D t%d", "return ivec3(textureSize(t%d, l), 1);"},
      {1, 1, 0, "sampler2DShadow t%d", "return ivec3(textureSize(t%d, l), 1);"},
      {2, 0, 0, "sampler3D t%d", "return textureSize(t%d, l);"},
      {3, 0, 0, "samplerCube t%d", "return ivec3(textureSize(t%d, l), 1);"},
      {3, 1, 0, "samplerCubeShadow t%d", "return ivec3(textureSize(t%d, l), 1);"},
      {4, 0, 0, "sampler2DArray t%d", "return textureSize(t%d, l);"},
      {4, 1, 0, "sampler2DArrayShadow t%d", "return textureSize(t%d, l);"},
      {5, 0, 0, "samplerCubeArray t%d", "return textureSize(t%d, l);"},
      {5, 1, 0, "samplerCubeArrayShadow t%d", "return textureSize(t%d, l);"},
      {6, 0, 0, "sampler1DArray t%d", "ivec2 s = textureSize(t%d, l); return ivec3(s.x, 1, s.y);"},
      {6, 1, 0, "sampler1DArrayShadow t%d", "ivec2 s = textureSize(t%d, l); return ivec3(s.x, 1, s.y);"},
      {9, 0, 0, "sampler2D t%d", "return ivec3(textureSize(t%d, l), 1);"},  // unknown types as 2D
      {0, 0, 1, "writeonly image1D t%d", nullptr},
      {1, 0, 1, "writeonly image2D t%d", nullptr},
      {2, 0, 1, "writeonly image3D t%d", nullptr},
  };
  program p(MAXWELL_STAGE_CS);
  const int n = int(sizeof cases / sizeof cases[0]);
  p.res()->tex_count = n;
  for (int k = 0; k < n; k++) {
    p.res()->tex[k].type = cases[k].type;
    p.res()->tex[k].shadow = cases[k].shadow;
    p.res()->tex[k].image = cases[k].image;
  }
  finished f = finish(p);
  for (int k = 0; k < n; k++) {
    char decl[128], size_fn[160], fn[128];
    // fn is used twice, first for the declaration and then for the helper's body. Each pattern in
    // the table must hold exactly one %d, as k is the only argument passed.
    snprintf(fn, sizeof fn, cases[k].decl, k);
    snprintf(decl, sizeof decl, "layout(set = 0, binding = %d) uniform %s;\n", 32 + k, fn);
    EXPECT_TRUE(f.has(decl)) << decl;
    if (cases[k].size_fn) {
      snprintf(fn, sizeof fn, cases[k].size_fn, k);
      snprintf(size_fn, sizeof size_fn, "ivec3 tsize%d(int l) { %s }\n", k, fn);
      EXPECT_TRUE(f.has(size_fn)) << size_fn;
    }
  }
}

TEST_F(Resources, IntegerTexturesFromTheKey) {
  shader_key key{};
  // Slot 2 is marked both unsigned and signed, and the expected usampler3D shows that unsigned
  // wins.
  key.tex_uint = 1u << 0 | 1u << 2;
  key.tex_sint = 1u << 1 | 1u << 2;
  program p(MAXWELL_STAGE_FS, &key);
  p.res()->tex_count = 4;
  p.res()->tex[0].type = MAXWELL_TEX_2D;
  p.res()->tex[1].type = MAXWELL_TEX_2D_ARRAY;
  p.res()->tex[2].type = MAXWELL_TEX_3D;
  p.res()->tex[3].type = MAXWELL_TEX_2D;
  p.res()->tex[3].shadow = 1;
  key.tex_uint |= 1u << 3;  // a shadow slot marked integer stays a plain shadow sampler
  finished f = finish(p);
  EXPECT_TRUE(f.has("layout(set = 1, binding = 32) uniform usampler2D t0;\n"));
  EXPECT_TRUE(f.has("layout(set = 1, binding = 33) uniform isampler2DArray t1;\n"));
  EXPECT_TRUE(f.has("layout(set = 1, binding = 34) uniform usampler3D t2;\n"));
  EXPECT_TRUE(f.has("layout(set = 1, binding = 35) uniform sampler2DShadow t3;\n"));
}

// Inputs and outputs are declared one per set mask bit, with the bit number as location, and each
// stage has its own naming and qualifiers.
TEST_F(Resources, StageInterfaces) {
  {
    shader_key key{};
    // The class chosen for a location picks the vector type: signed gives ivec4 and unsigned
    // uvec4. Location 0 is left at zero in the cleared key and stays vec4.
    key.attr_class[1] = MAXWELL_CLASS_SINT;
    key.attr_class[4] = MAXWELL_CLASS_UINT;
    program p(MAXWELL_STAGE_VS, &key);
    p.ctx->in_mask = 1u << 0 | 1u << 1 | 1u << 4;
    // Bit 31 covers the highest location a 32-bit mask can name; the result must report it
    // unchanged as 0x80000001.
    p.ctx->out_mask = 1u << 0 | 1u << 31;
    finished f = finish(p);
    EXPECT_TRUE(f.has("layout(location = 0) in vec4 a0;\nlayout(location = 1) in ivec4 a1;\n"
                      "layout(location = 4) in uvec4 a4;\ninvariant gl_Position;\nprecise gl_Position;\n"
                      "layout(location = 0) out vec4 v0;\nlayout(location = 31) out vec4 v31;\n"))
        << f.text();
    EXPECT_EQ(f.r->in_mask, 0x13u);
    EXPECT_EQ(f.r->out_mask, 0x80000001u);
  }
  {
    program p(MAXWELL_STAGE_FS);
    p.ctx->in_mask = 1u << 2 | 1u << 5;
    // Only inputs in this mask get the flat qualifier, so location 2 stays interpolated.
    p.ctx->flat_in = 1u << 5;
    finished f = finish(p);
    EXPECT_TRUE(f.has("layout(location = 2) in vec4 v2;\nlayout(location = 5) flat in vec4 v5;\n")) << f.text();
  }
  {
    program p(MAXWELL_STAGE_GS);
    // The invocation count gets an input layout line of its own. Geometry inputs are unsized
    // arrays named gin, one element per vertex of the incoming primitive.
    p.ctx->gs_invocations = 2;
    p.ctx->in_mask = 1u << 1;
    p.ctx->out_mask = 1u << 3;
    finished f = finish(p);
    EXPECT_TRUE(f.has("layout(triangles) in;\nlayout(invocations = 2) in;\n"
                      "layout(triangle_strip, max_vertices = 3) out;\nlayout(location = 1) in vec4 gin1[];\n"
                      "invariant gl_Position;\nprecise gl_Position;\nlayout(location = 3) out vec4 v3;\n"))
        << f.text();
  }
  {
    program p(MAXWELL_STAGE_CS);
    p.ctx->smem = 1;
    // Counted in 32-bit words, so the shared array is 8 KiB. The workgroup size is not a number in
    // the text: it comes from specialization constants 0 to 2, given at pipeline creation.
    p.ctx->smem_words = 2048;
    finished f = finish(p);
    EXPECT_TRUE(f.has("layout(local_size_x_id = 0, local_size_y_id = 1, local_size_z_id = 2) in;\n"
                      "shared uint smem[2048];\n"))
        << f.text();
  }
}

}  // namespace
