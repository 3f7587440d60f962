// The binding map at pipeline creation: programs of every stage that use
// every kind of resource, in every guest-heap mode, declare exactly the
// descriptors the map gives (spirv-cross reflects them) and run on lavapipe
// in pipelines whose layouts the kit builds from the map alone; the
// validation layer fails the test on any mismatch. Also: promoted push words
// read what the constant buffers hold, and a lazily imported heap keeps the
// push range to itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "nvn/shader/maxwell_emit.h"
#include "support/shader_gate.h"
#include "support/shader_kit.h"

namespace {

// Builds small shaders by hand and checks each one twice: the compiled module is reflected and
// compared with the binding map, and then it runs in a real pipeline. The builder writes body text
// and sets the matching fields of the context and result itself, so the two must agree. Heap mode
// and push promotion are process-wide globals that are read while a program is built. The fixtures
// therefore set them before any program exists and put them back afterwards, and the push tests
// also move the push base between building the vertex and the fragment program.
enum heap_mode { ONE_BUFFER, CHUNKS, LAZY_CHUNKS, MIRROR };
// Indexed by heap_mode, so the order must follow the enum. The names become test name suffixes,
// where gtest wants letters, digits and underscores.
const char *const kModeNames[] = {"one_buffer", "chunks", "lazy_chunks", "mirror"};

// Writes every heap global each time, so that nothing of an earlier mode remains. LAZY_CHUNKS is
// CHUNKS with one more flag: both use shift 12, chunks of 1 << 12 = 4096 bytes.
void set_mode(heap_mode m) {
  maxwell_gmem_base = 0x7240000000ull;
  maxwell_gmem_size = 3 * 4096;  // three chunks of 4 KiB where chunked
  maxwell_gmem_chunk_shift = (m == CHUNKS || m == LAZY_CHUNKS) ? 12 : 0;
  maxwell_gmem_lazy = m == LAZY_CHUNKS;
  maxwell_gmem_mirror = m == MIRROR;
  maxwell_gmem_fs_miss = 0;
}

class Bindings : public ::testing::TestWithParam<heap_mode> {
 protected:
  vkh_context vk;
  void SetUp() override {
    std::string err;
    ASSERT_TRUE(vkh_init(vk, err)) << err;
    set_mode(GetParam());
    // Promotion is off, so each constant is read through its buffer and the buffer's descriptor
    // has to appear in the map.
    maxwell_glsl_push = 0;
    maxwell_push_cap = 0;
    maxwell_push_base = 0;
    maxwell_glsl_tint_branch = 0;
  }
  void TearDown() override {
    vkh_shutdown(vk);
    // The globals outlive the fixture; a later test in the same process would otherwise start in
    // this mode.
    set_mode(ONE_BUFFER);
  }
};

// A program whose body uses the resources it records, built with the
// spine's own operand helpers so that the result fields are the ones the
// families leave.
struct builder {
  maxwell_ctx *ctx;
  builder(int stage, const shader_key *key) : ctx(maxwell_ctx_new(stage, key)) {}
  // The text goes through %s, so a percent sign in a shader line is not taken as a format.
  void line(const std::string &s) { sp(&ctx->body, "    %s\n", s.c_str()); }
  std::string reg(int r) { return mx_reg(ctx, unsigned(r)).s; }
  // With dyn, the named register is added to the offset at run time, so the word read is not known
  // when the program is built.
  std::string cb(unsigned buf, int64_t off, const char *dyn = nullptr) { return cbuf_ref(ctx, buf, off, dyn).s; }
  // Two reads at fixed offsets and one indexed read of buffer 5. The order matters: r1 has to hold
  // its sum before the second line uses it as the index.
  void constants() {
    line(reg(1) + " = " + cb(0, 0x10) + " + " + cb(3, 0x24) + ";");
    line(reg(2) + " = " + cb(5, 4, reg(1).c_str()) + ";");
  }
  // The body lines are plain text from which nothing is recorded, so the flags for heap access are
  // set by hand here. The write flag goes to both the result and the context. r3 is assigned only
  // in mirror mode or in compute, so other programs must not count on it.
  void heap(bool write) {
    ctx->res->gmem_access = 1;
    if (maxwell_gmem_mirror || ctx->stage == MAXWELL_STAGE_CS) {
      ctx->res->gmem_fast = 1;
      line(reg(3) + " = gfind(" + reg(1) + ");");
    }
    line(reg(4) + " = GMR(2u);");
    if (write) {
      ctx->res->gmem_write = 1;
      ctx->gmem_written = 1;
      line("GMW(3u, " + reg(4) + ");");
    }
  }
  // The use text has to name the slot as t0, t1 and so on, and has to suit type and shadow; a
  // mismatch shows up only when the shader is compiled.
  void texture(int slot, uint8_t type, uint8_t shadow, uint8_t image, const std::string &use) {
    maxwell_tex_slot &t = ctx->res->tex[slot];
    // Each slot gets a handle of its own: slot 0 at 0x20, slot 1 at 0x24, slot 2 at 0x28.
    t.handle_offset = uint32_t(slot) * 4 + 0x20;
    t.type = type;
    t.shadow = shadow;
    t.image = image;
    // The count is the highest used slot plus one, so slots can be added in any order.
    if (ctx->res->tex_count <= slot) ctx->res->tex_count = slot + 1;
    line(use);
  }
  void rscale() {
    // Set on the context; glsl_finish carries it over into the result's uses_rscale, which the
    // graphics test checks.
    ctx->rscale = 1;
    line(reg(5) + " = as_type<uint>(rscale[1][0]);");
  }
  // A full-screen triangle from the vertex index; `keep` folds the values
  // read into z (times 0) so that every resource stays in use.
  void fullscreen(const std::string &keep) {
    line(reg(0) + " = vid;");
    // Vertices 0, 1 and 2 give (-1, -1), (3, -1) and (-1, 3), a triangle that covers the whole
    // clip square without any vertex buffer.
    line("out.pos[0] = float(int((r0 << 1) & 2u)) * 2.0f - 1.0f;");
    line("out.pos[1] = float(int(r0 & 2u)) * 2.0f - 1.0f;");
    line("out.pos[2] = as_type<float>(" + keep + ") * 0.0f;");
    line("out.pos[3] = 1.0f;");
  }
  // The caller gets the result and must free it, which the tests do by wrapping it in owned.
  maxwell_result *finish() { return glsl_finish(ctx, false); }
};

maxwell_result *vertex_program(const shader_key *key) {
  builder b(MAXWELL_STAGE_VS, key);
  b.constants();
  b.heap(false);
  b.texture(0, MAXWELL_TEX_2D, 0, 0, b.reg(6) + " = as_type<uint>(textureLod(t0, float2(0.5f), 0.0f).x);");
  // r3 is left out of the fold because heap() writes it only in mirror mode here.
  b.fullscreen("r1 ^ r2 ^ r4 ^ r6");
  return b.finish();
}

maxwell_result *fragment_program(const shader_key *key) {
  builder b(MAXWELL_STAGE_FS, key);
  // Four component bits for target 0, which takes its red to alpha from r0 to r3.
  b.ctx->fs_targets = 0xF;
  b.constants();
  b.heap(false);
  b.rscale();
  b.texture(0, MAXWELL_TEX_2D, 0, 0, b.reg(6) + " = as_type<uint>(texture(t0, float2(0.5f)).x);");
  // A shadow lookup takes the reference value as the last coordinate and returns a single float,
  // hence no .x here.
  b.texture(1, MAXWELL_TEX_2D, 1, 0, b.reg(7) + " = as_type<uint>(texture(t1, float3(0.5f, 0.5f, 0.5f)));");
  // The fetched value goes into a uint register without a cast, so this compiles only if the key
  // marks slot 2 as an integer texture.
  b.texture(2, MAXWELL_TEX_2D, 0, 0, b.reg(8) + " = texelFetch(t2, int2(0), 0).x;");
  b.line(b.reg(0) + " = r1 ^ r2 ^ r4 ^ r5 ^ r6 ^ r7 ^ r8;");
  // r3 is the alpha output. Writing it last gives it a defined value in every heap mode and
  // replaces what gfind left in mirror mode.
  b.line(b.reg(3) + " = 0u;");
  return b.finish();
}

maxwell_result *geometry_program() {
  builder b(MAXWELL_STAGE_GS, nullptr);
  // No program header is parsed here, so topology and vertex limit are given by hand. The limit
  // has to cover the three EmitVertex() calls below.
  b.ctx->gs_topology = "triangle_strip";
  b.ctx->gs_max_vertices = 3;
  b.constants();
  b.rscale();
  b.texture(0, MAXWELL_TEX_2D_ARRAY, 0, 0, b.reg(6) + " = as_type<uint>(textureLod(t0, float3(0.5f, 0.5f, 0.0f), 0.0f).x);");
  for (int k = 0; k < 3; k++) {
    // The whole position is written again for each vertex, since GLSL leaves outputs undefined
    // after EmitVertex().
    b.line("out.pos = gl_in[" + std::to_string(k) + "].gl_Position;");
    b.line("out.pos.z = as_type<float>(r1 ^ r2 ^ r5 ^ r6) * 0.0f;");
    b.line("EmitVertex();");
  }
  return b.finish();
}

maxwell_result *compute_program() {
  builder b(MAXWELL_STAGE_CS, nullptr);
  b.constants();
  b.heap(true);
  b.rscale();
  b.texture(0, MAXWELL_TEX_3D, 0, 0, b.reg(6) + " = as_type<uint>(textureLod(t0, float3(0.5f), 0.0f).x);");
  // A cube shadow lookup packs the direction into xyz and the reference value into w.
  b.texture(1, MAXWELL_TEX_CUBE, 1, 0, b.reg(7) + " = as_type<uint>(textureGrad(t1, float4(1.0f, 0.0f, 0.0f, 0.5f), float3(0.0f), float3(0.0f)));");
  // The image is written and never read, so r6 and r7 are used up here; the fold into r0 takes the
  // remaining registers.
  b.texture(2, MAXWELL_TEX_2D, 0, 1, "imageStore(t2, int2(0), float4(as_type<float>(r6 ^ r7)));");
  b.line(b.reg(0) + " = r1 ^ r2 ^ r3 ^ r4 ^ r5;");
  return b.finish();
}

struct owned {
  maxwell_result *r;
  explicit owned(maxwell_result *res) : r(res) {}
  ~owned() { maxwell_free(r); }
};

// The strings have to match the kinds that the reflection reports, since both end up in the same
// comparison. Whatever is not a buffer or a sampled texture counts as an image.
const char *kind_of(VkDescriptorType t) {
  switch (t) {
    case VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER:
      return "ubo";
    case VK_DESCRIPTOR_TYPE_STORAGE_BUFFER:
      return "ssbo";
    case VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER:
      return "texture";
    default:
      return "image";
  }
}

// The descriptors and push blocks spirv-cross finds are exactly those of the map.
void expect_reflection_matches(const maxwell_result &r) {
  std::vector<uint32_t> spirv;
  std::string err;
  // A failed ASSERT leaves only this helper; the calling test carries on with its pipeline run.
  ASSERT_TRUE(shader_gate(&r, &spirv, err)) << err;
  std::vector<shk_reflected> found;
  std::vector<std::string> push;
  ASSERT_TRUE(shk_reflect(spirv, found, push, err)) << err;
  // Sets, because reflection and map may list descriptors in different orders. Set, binding, kind
  // and name all have to agree. Push blocks, further down, are compared in order.
  std::set<std::tuple<uint32_t, uint32_t, std::string, std::string>> got, want;
  for (auto &d : found) got.insert({d.set, d.binding, d.kind, d.name});
  for (auto &b : shk_bindings(r)) want.insert({b.set, b.binding, kind_of(b.type), b.what});
  EXPECT_EQ(got, want) << "stage " << r.stage;
  std::vector<std::string> want_push;
  for (auto &p : shk_push_blocks(r)) want_push.push_back(p.what);
  EXPECT_EQ(push, want_push) << "stage " << r.stage;
}

TEST_P(Bindings, GraphicsStagesDeclareAndBindTheMap) {
  shader_key fs_key{};
  // Bit 2 stands for slot 2, the texture that fragment_program fetches into a uint register.
  fs_key.tex_uint = 1u << 2;
  owned vs(vertex_program(nullptr)), fs(fragment_program(&fs_key)), gs(geometry_program());
  for (const owned *p : {&vs, &fs, &gs}) {
    ASSERT_NE(p->r->glsl, nullptr) << p->r->error;
    expect_reflection_matches(*p->r);
  }
  // No builder call asks for the tint; the finished fragment program reports it by itself.
  EXPECT_EQ(fs.r->uses_tint, 1);
  EXPECT_EQ(fs.r->uses_rscale, 1);
  for (bool with_gs : {false, true}) {
    shk_graphics g;
    g.vs.result = vs.r;
    g.fs.result = fs.r;
    g.fs.key = &fs_key;
    g.gs.result = gs.r;
    g.use_gs = with_gs;
    // 3 * 1024 words are 12288 bytes, exactly the heap size that set_mode gives.
    g.heap.words.assign(3 * 1024, 0x11111111u);
    std::string err;
    ASSERT_TRUE(shk_run_graphics(vk, g, err)) << err;
    ASSERT_EQ(g.targets[0].size(), size_t(g.width) * g.height * 4);
  }
}

TEST_P(Bindings, ComputeDeclaresAndBindsTheMap) {
  owned cs(compute_program());
  ASSERT_NE(cs.r->glsl, nullptr) << cs.r->error;
  expect_reflection_matches(*cs.r);
  shk_compute c;
  c.cs.result = cs.r;
  // Four invocations with one captured register each make the four values expected below.
  c.local[0] = 4;
  c.heap.words.assign(3 * 1024, 0x22222222u);
  c.capture = {0};
  std::string err;
  ASSERT_TRUE(shk_run_compute(vk, c, err)) << err;
  ASSERT_EQ(c.captured.size(), 4u);
  EXPECT_EQ(c.heap.words[3], 0x22222222u) << "GMW(3, GMR(2)) wrote the word it read";
}

INSTANTIATE_TEST_SUITE_P(HeapModes, Bindings, ::testing::Values(ONE_BUFFER, CHUNKS, LAZY_CHUNKS, MIRROR),
                         [](const auto &info) { return std::string(kModeNames[info.param]); });

class Push : public ::testing::Test {
 protected:
  vkh_context vk;
  void SetUp() override {
    std::string err;
    ASSERT_TRUE(vkh_init(vk, err)) << err;
    set_mode(ONE_BUFFER);
    maxwell_glsl_push = 1;
    maxwell_push_cap = 64;
  }
  // Promotion goes back to off along with the heap mode, so that tests outside this fixture do not
  // inherit it.
  void TearDown() override {
    vkh_shutdown(vk);
    set_mode(ONE_BUFFER);
    maxwell_glsl_push = 0;
    maxwell_push_cap = 0;
    maxwell_push_base = 0;
  }
};

// A vertex program reading 20 words of buffer 3 (16 are promoted) and a
// fragment program writing sums of buffer 3 and 4 words to an integer
// target.
maxwell_result *reading_vertex(const shader_key *key, bool heap) {
  builder b(MAXWELL_STAGE_VS, key);
  std::string sum = "0u";
  // Nests to ((0u + w0) + w1) and so on over byte offsets 0 to 76, four words more than get
  // promoted, so promoted and buffer reads mix in one sum.
  for (int k = 0; k < 20; k++) sum = "(" + sum + " + " + b.cb(3, 4 * k) + ")";
  b.line(b.reg(1) + " = " + sum + ";");
  if (heap) b.heap(false);
  b.fullscreen("r1");
  return b.finish();
}

maxwell_result *reading_fragment(const shader_key *key) {
  builder b(MAXWELL_STAGE_FS, key);
  b.ctx->fs_targets = 0xF;
  // Component c is word c of buffer 3 plus three times word 16 + c of buffer 4, as 0x40 / 4 = 16.
  // That makes eight distinct words, the count the tests expect to be promoted.
  for (int c = 0; c < 4; c++) b.line(b.reg(c) + " = " + b.cb(3, 4 * c) + " + " + b.cb(4, 0x40 + 4 * c) + " * 3u;");
  return b.finish();
}

// Words differ within a buffer and between the seeds used here, so reading a wrong word or another
// stage's buffer changes the result. Unsigned arithmetic wraps.
std::vector<uint32_t> words(uint32_t seed, int n) {
  std::vector<uint32_t> w(static_cast<size_t>(n));
  for (int i = 0; i < n; i++) w[size_t(i)] = seed * 2654435761u + uint32_t(i) * 40503u;
  return w;
}

TEST_F(Push, PromotedWordsReadWhatTheBuffersHold) {
  shader_key key{};
  // An integer target returns the register bits unconverted, which allows an exact comparison.
  key.target_class[0] = MAXWELL_CLASS_UINT;
  std::vector<uint32_t> out[2];
  for (int promote : {0, 1}) {
    maxwell_glsl_push = promote;
    owned vs(reading_vertex(nullptr, false));
    // Push words of the fragment program start behind those of the vertex program: 16 words of 4
    // bytes put the base at 64. The vertex program has to be built first, while the base is still
    // 0; the round without promotion leaves it at 0.
    maxwell_push_base = 4u * vs.r->push_count;
    owned fs(reading_fragment(&key));
    ASSERT_NE(vs.r->glsl, nullptr) << vs.r->error;
    ASSERT_NE(fs.r->glsl, nullptr) << fs.r->error;
    EXPECT_EQ(vs.r->push_count, promote ? 16 : 0);
    EXPECT_EQ(fs.r->push_count, promote ? 8 : 0);
    EXPECT_EQ(fs.r->push_base, promote ? 64 : 0);
    shk_graphics g;
    g.vs.result = vs.r;
    g.fs.result = fs.r;
    g.fs.key = &key;
    g.vs.cb[3] = words(1, 32);
    g.fs.cb[3] = words(2, 32);
    g.fs.cb[4] = words(3, 32);
    std::string err;
    ASSERT_TRUE(shk_run_graphics(vk, g, err)) << err;
    out[promote] = g.targets[0];
    const std::vector<uint32_t> c3 = words(2, 32), c4 = words(3, 32);
    // The first pixel's four components. Shader and host both compute modulo 2^32, so overflow
    // does no harm.
    for (int c = 0; c < 4; c++) EXPECT_EQ(g.targets[0][size_t(c)], c3[size_t(c)] + c4[16 + size_t(c)] * 3u) << c;
  }
  EXPECT_EQ(out[0], out[1]);
}

TEST_F(Push, LazyHeapKeepsThePushRangeToItself) {
  // The vertex program reads the heap (its window bounds are pushed at 0);
  // the fragment program would otherwise promote its words to the same bytes.
  maxwell_gmem_chunk_shift = 12;
  maxwell_gmem_lazy = 1;
  shader_key key{};
  key.target_class[0] = MAXWELL_CLASS_UINT;
  owned vs(reading_vertex(nullptr, true));
  maxwell_push_base = 4u * vs.r->push_count;
  owned fs(reading_fragment(&key));
  ASSERT_NE(vs.r->glsl, nullptr) << vs.r->error;
  ASSERT_NE(fs.r->glsl, nullptr) << fs.r->error;
  EXPECT_EQ(vs.r->push_count, 0);
  // The fragment program never touches the heap and still promotes nothing: the lazy mode alone
  // decides it, because both stages share one push range.
  EXPECT_EQ(fs.r->push_count, 0);
  ASSERT_EQ(shk_push_blocks(*vs.r).size(), 1u);
  EXPECT_EQ(shk_push_blocks(*vs.r)[0].what, "GDirect");
  EXPECT_TRUE(shk_push_blocks(*fs.r).empty());
  shk_graphics g;
  g.vs.result = vs.r;
  g.fs.result = fs.r;
  g.fs.key = &key;
  g.fs.cb[3] = words(2, 32);
  g.fs.cb[4] = words(3, 32);
  g.heap.words.assign(3 * 1024, 7);
  std::string err;
  ASSERT_TRUE(shk_run_graphics(vk, g, err)) << err;
  const std::vector<uint32_t> c3 = words(2, 32), c4 = words(3, 32);
  EXPECT_EQ(g.targets[0][0], c3[0] + c4[16] * 3u);
}

}  // namespace
