// Draws, render passes and clears on the runtime's device (lavapipe, the
// validation layer with synchronization validation failing the test on any
// message). Programs are real Maxwell machine code, hand-assembled from the
// instruction tables, translated by the real translator (inline, with
// CORVHOST_SYNC_SHADERS), and drawn through the executor's draw path into a
// texture that is read back and checked pixel by pixel.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <cmath>
#include <chrono>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/nvn/shader/maxwell_asm.h"
#include "runtime/nvn/shader/maxwell_io_asm.h"
#include "nvn/exec/exec_bind.h"
#include "nvn/exec/exec_list.h"
#include "nvn/shader/maxwell.h"
#include "nvn/api/nvn_desc_pool.h"
#include "nvn/exec/exec_pass.h"
#include "nvn/exec/exec_draw.h"
#include "nvn/exec/exec_interp.h"
#include "nvn/exec/exec_state.h"
#include "nvn/exec/exec_stats.h"
#include "nvn/interp/interp_frame.h"
#include "nvn/interp/interp_replay.h"
#include "nvn/exec/renderer_stats.h"
#include "nvn/api/nvn_cmd.h"
#include "nvn/api/nvn_program.h"
#include "nvn/api/nvn_sampler.h"
#include "nvn/vulkan/textures/tegra_layout.h"
#include "nvn/vulkan/textures/vk_samplers.h"
#include "nvn/vulkan/submit/vk_submit.h"
#include "nvn/vulkan/submit/vk_transient.h"
#include "nvn/vulkan/record/vk_record.h"
#include "vk_draw_programs.h"
#include "runtime/nvn/vulkan/textures/vk_upload_fixture.h"
#include "support/own_process.h"

// Sampler creation can be held at a gate, to catch the executor while it
// makes the Vulkan sampler of a pool slot.
std::atomic<bool> g_sampler_gate{false}, g_sampler_held{false};
extern "C" VKAPI_ATTR VkResult VKAPI_CALL vkCreateSampler(VkDevice device, const VkSamplerCreateInfo *info,
                                                          const VkAllocationCallbacks *allocator, VkSampler *out) {
  static const auto real = reinterpret_cast<PFN_vkCreateSampler>(dlsym(RTLD_NEXT, "vkCreateSampler"));
  if (g_sampler_gate.load()) {
    g_sampler_held = true;
    while (g_sampler_gate.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    g_sampler_held = false;
  }
  return real(device, info, allocator, out);
}

extern "C" void hle_nvnSamplerPoolRegisterSampler(guest_context *ctx);

// The upload fixture names the frame its checks see; here the runtime's own
// frame counter (vk_present) is linked, and this value is not read.
std::atomic<uint64_t> g_fixture_frame{0};
std::atomic<uint64_t> &g_test_frame = g_fixture_frame;

extern "C" void hle_nvnMemoryPoolInitialize(guest_context *ctx);
extern "C" void hle_nvnDeviceSetWindowOriginMode(guest_context *ctx);

namespace {

using namespace vkup;

using drawprog::fs_varying_code;
using drawprog::vs_code;

// The fragment program: colour target 0 = uniform slot 0 (constant buffer 3)
// words 0..3.
std::vector<uint8_t> fs_uniform_code() {
  mx_program p;
  for (unsigned c = 0; c < 4; c++) p.add(mxa::mov_cb(c, 3, 4 * c));
  p.add(mxa::self_branch());
  return io_code(MAXWELL_STAGE_FS, p.words(), {{120, 0xF}});
}

// The fragment program: colour target 0 = the driver constant buffer's first
// storage descriptor (address low, high, size, zero) at 0x510.
std::vector<uint8_t> fs_driver_code() {
  mx_program p;
  for (unsigned c = 0; c < 4; c++) p.add(mxa::mov_cb(c, 0, 0x510 + 4 * c));
  p.add(mxa::self_branch());
  return io_code(MAXWELL_STAGE_FS, p.words(), {{120, 0xF}});
}

// The fragment program: colour target 0 = texture slot 0 (handle word 8) at
// the coordinates of generic input 0 .xy.
std::vector<uint8_t> fs_texture_code() {
  mx_program p;
  p.add(mxa::word(io::ipa(4, io::attr(0, 0), io::PASS)));
  p.add(mxa::word(io::ipa(5, io::attr(0, 1), io::PASS)));
  p.add(mxa::word(mxa::tex_word(1, false, 8, 4, io::RZ, 0, 15, false, false, 0)));
  p.add(mxa::self_branch());
  return io_code(MAXWELL_STAGE_FS, p.words(), {{120, 0xF}});
}

// The vertex program of vs_code, with the position's z taken from attribute
// 1's fourth component (the colour's alpha).
std::vector<uint8_t> vs_z_code() {
  mx_program p;
  p.add(mxa::word(io::ald(0, io::attr(0), 2)));     // R0, R1 = attribute 0 .xy
  p.add(mxa::word(io::ald(2, io::attr(1, 3), 1)));  // R2 = attribute 1 .w
  p.add(mxa::mov32i(3, 0x3f800000u));               // R3 = 1.0
  p.add(mxa::word(io::ast(0, io::A_POS, 4)));
  p.add(mxa::word(io::ald(4, io::attr(1), 4)));
  p.add(mxa::word(io::ast(4, io::attr(0), 4)));
  p.add(mxa::self_branch());
  return io_code(MAXWELL_STAGE_VS, p.words());
}

constexpr uint32_t W = 32, H = 32;
constexpr uint32_t RED = 0xFF0000FFu, GREEN = 0xFF00FF00u, BLUE = 0xFFFF0000u, GREY = 0xFF404040u;

struct vertex {
  float x, y;
  float r, g, b, a;
};

// The texture and sampler pools a test's draws sample from, bound while it
// lives: N texture slots, slot i holding the i-th texture given (handle 0
// means nothing is bound, so slot 0 is left empty), and one sampler slot of
// the default state (nearest filtering, repeat). Its slots may be changed.
template <uint32_t N>
struct bound_pools {
  texture_pool_slot slots[N] = {};
  sampler_slot samplers[1] = {};
  texture_pool_host pool{0, N, slots};
  sampler_pool_host spool{0, 1, samplers};
  explicit bound_pools(std::initializer_list<texture_host *> textures) {
    uint32_t i = 0;
    for (texture_host *t : textures) slots[i++].texture = t;
    st.texture_pool = &pool;
    st.sampler_pool = &spool;
  }
  bound_pools(const bound_pools &) = delete;
  bound_pools &operator=(const bound_pools &) = delete;
};

class Draw : public testing::Test {
 protected:
  void SetUp() override {
    tex_device &d = tex_dev();
    ASSERT_TRUE(d.ok) << d.error << "\n" << d.log;
    ASSERT_TRUE(g_guest_reserved);
    // The layer's SPIR-V check objects to the Invariant decoration that
    // "invariant gl_Position;" puts on a block member, which the compiler
    // and the validator accept.
    if (d.vk.tolerated.empty())
      d.vk.tolerated.push_back("Decoration not allowed on struct members: SpvDecorationInvariant");
    st_defaults();
    target_ = make_target();
    st.colour[0] = target_.get();
    st.colour_count = 1;
    st.targets_changed = 1;
    st.viewports[0] = {0, 0, float(W), float(H)};
    // Stream 0: {x, y, r, g, b, a} floats; attribute 0 two floats at 0,
    // attribute 1 four floats at 8 (NVN vertex formats 22, RG32F, and 46, RGBA32F).
    st.attribs[0] = 22u | (0u << 8) | (0u << 13);
    st.attribs[1] = 46u | (0u << 8) | (8u << 13);
    st.attrib_count = 2;
    st.streams[0][0] = sizeof(vertex);
    st.stream_count = 1;
  }
  void TearDown() override {
    // A case stopped half-way through a recorded frame leaves no recording on.
    g_interp_log = 0;
    vk_end_pass();
    renderer_flush();
    st_defaults();
    target_.reset();
  }
  desc target_desc() {
    desc d{};
    d.width = W;
    d.height = H;
    return d;
  }
  tex_ptr make_target() { return make_tex(target_desc()); }
  // A 2x2 RGBA8 texture in guest memory holding the four texels, row by row.
  static tex_ptr texture_2x2(const uint32_t (&texels)[4]) {
    desc d{};
    d.width = d.height = 2;
    tex_ptr t = make_guest(d);
    std::vector<uint8_t> packed(sizeof texels);
    memcpy(packed.data(), texels, sizeof texels);
    write_level(t.get(), 0, 0, packed);
    return t;
  }

  // The code goes to guest memory, each program at addresses of its own:
  // the executor finds translated programs by their code addresses.
  void use_program(const std::vector<uint8_t> &vs, const std::vector<uint8_t> &fs) {
    const uint64_t v = guest_alloc(vs.size()), f = guest_alloc(fs.size());
    memcpy(reinterpret_cast<void *>(v), vs.data(), vs.size());
    memcpy(reinterpret_cast<void *>(f), fs.data(), fs.size());
    program_ = program_host{};
    program_.stages[0] = {0, v, 0, 0, 0};
    program_.stages[1] = {1, f, 0, 0, 0};
    program_.stage_mask = 3;
    st.program = &program_;
  }
  // Vertices in guest memory, bound as stream 0.
  void vertices(const std::vector<vertex> &v) {
    const uint64_t at = guest_alloc(v.size() * sizeof(vertex));
    memcpy(reinterpret_cast<void *>(at), v.data(), v.size() * sizeof(vertex));
    st.vertex_buffers[0] = {at, v.size() * sizeof(vertex)};
  }
  // Draws until the draw is not skipped for a program or pipeline still
  // being made (at most a minute; inline translation makes that rare).
  void draw_ready(const cmd_record &r, bool indexed) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      const uint64_t drawn = stat_draws, building = cum_build_skips;
      draw(&r, indexed);
      if (stat_draws != drawn || cum_build_skips == building || std::chrono::steady_clock::now() > until) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // 32-bit indices 0, 1, 2 with base vertex 4 over seven vertices, the last
  // three covering the target: it turns green.
  void base_vertex_draw() {
    use_program(vs_code(), fs_varying_code());
    std::vector<vertex> v(4, vertex{0, 0, 0, 0, 0, 0});
    v.push_back({-1, -1, 0, 1, 0, 1});
    v.push_back({3, -1, 0, 1, 0, 1});
    v.push_back({-1, 3, 0, 1, 0, 1});
    vertices(v);
    const uint32_t idx[3] = {0, 1, 2};
    const uint64_t at_idx = guest_alloc(sizeof idx);
    memcpy(reinterpret_cast<void *>(at_idx), idx, sizeof idx);
    clear_to(GREY);
    cmd_record r{};
    r.op = CMD_DRAW_ELEMENTS;
    r.a1 = 4;
    r.a2 = 2;  // 32-bit
    r.a3 = 3;
    r.a4 = at_idx;
    r.a5 = 4;  // base vertex
    draw_ready(r, true);
    EXPECT_EQ(at(pixels(), 10, 10), GREEN);
  }
  void draw_arrays(uint64_t mode, uint64_t first, uint64_t count) {
    cmd_record r{};
    r.op = CMD_DRAW_ARRAYS;
    r.a1 = mode;
    r.a2 = first;
    r.a3 = count;
    draw_ready(r, false);
  }
  void draw_elements(uint64_t mode, uint64_t type, const void *indices, uint64_t count, size_t bytes) {
    const uint64_t at = guest_alloc(bytes);
    memcpy(reinterpret_cast<void *>(at), indices, bytes);
    cmd_record r{};
    r.op = CMD_DRAW_ELEMENTS;
    r.a1 = mode;
    r.a2 = type;
    r.a3 = count;
    r.a4 = at;
    draw_ready(r, true);
  }
  // The target's pixels, RGBA8, after everything recorded so far.
  std::vector<uint8_t> pixels(texture_host *t = nullptr) {
    if (!t) t = target_.get();
    vk_end_pass();
    vk_texture *b = tex_backend(t);
    EXPECT_NE(b, nullptr);
    if (!b) return {};
    EXPECT_EQ(b->format, uint32_t(VK_FORMAT_R8G8B8A8_UNORM));
    return read_level(b, VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 4);
  }
  static uint32_t at(const std::vector<uint8_t> &p, uint32_t x, uint32_t y) {
    uint32_t v;
    memcpy(&v, &p[(size_t(y) * W + x) * 4], 4);
    return v;
  }
  void clear_to(uint32_t rgba_bytes) {
    float c[4];
    for (int i = 0; i < 4; i++) c[i] = float((rgba_bytes >> (8 * i)) & 0xFF) / 255.0f;
    clear(0, 0, c, 0xF, false, 0, false, 0, 0);
  }

  // Draws with the geometry program `gs`, whose bindings the test set to
  // give red, records the draw as a frame of its own, lets `next_frame`
  // rewrite the bindings as the game's next frame would (to give blue), and
  // replays the frame: the in-between must draw red, having taken what the
  // frame recorded under `kind`, and the next live draw blue.
  void keeps_its_frames_binding(const std::vector<uint8_t> &gs, int kind, const std::function<void()> &next_frame) {
    const uint64_t g = guest_alloc(4096);
    memcpy(reinterpret_cast<void *>(g), gs.data(), gs.size());
    use_program(vs_code(), fs_varying_code());
    program_.stages[NVN_STAGE_GEOMETRY] = {NVN_STAGE_GEOMETRY, g, 0, 0, 0};
    program_.stage_mask = 7;
    vertices({{-1, -1, 0, 0, 0, 0}, {3, -1, 0, 0, 0, 0}, {-1, 3, 0, 0, 0, 0}});
    clear_to(GREY);
    draw_arrays(4, 0, 3);  // makes the programs and the pipeline
    ASSERT_EQ(at(pixels(), 10, 10), RED) << "the geometry program colours the draw";

    interp_frames_reset();
    g_interp_log = 1;
    ASSERT_TRUE(interp_list_submitted(0x1000)) << "the game's submitted list opens the recorded frame";
    draw_arrays(4, 0, 3);
    interp_take_frame_open();
    const interp_frame *f = interp_cur();
    ASSERT_GE(f->ndraws, 1u);
    int recorded = 0;
    for (uint32_t i = 0; i < f->nbinds; i++) recorded += f->binds[i].kind == kind && f->binds[i].slot == 0;
    EXPECT_GE(recorded, 1) << "the geometry stage's binding is recorded";
    EXPECT_EQ(at(pixels(), 10, 10), RED);

    next_frame();
    uint64_t draws = 0, draw_misses = 0, misses = 0;
    interp_replay_misses(&draws, &draw_misses, &misses);  // earlier replays' counts go
    interp_replay_begin();
    draw_arrays(4, 0, 3);
    interp_replay_end();
    g_interp_log = 0;
    interp_replay_misses(&draws, &draw_misses, &misses);
    EXPECT_EQ(draw_misses, 0u);
    EXPECT_EQ(misses, 0u);
    EXPECT_EQ(at(pixels(), 10, 10), RED) << "the in-between took its frame's binding";

    draw_arrays(4, 0, 3);
    EXPECT_EQ(at(pixels(), 10, 10), BLUE) << "the game's own frame takes the live binding";
    interp_frames_reset();
  }

  tex_ptr target_;
  program_host program_{};
};




// Clears: a whole colour clear, a clear with channel mask 0x7 that keeps
// alpha (drawn with a clear pipeline), and a scissored clear. Clear
// pipelines are kept for the device's life: the case counts the one it makes
// in a process of its own, where no earlier case made it.
TEST_F(Draw, ClearsWriteTheirColourTheirChannelsAndTheirRectangle) {
  testsupport::in_own_process([this] {
    clear_to(0x80402010u);
    std::vector<uint8_t> p = pixels();
    EXPECT_EQ(at(p, 0, 0), 0x80402010u);
    EXPECT_EQ(at(p, W - 1, H - 1), 0x80402010u);

    const float c[4] = {1, 1, 1, 0};
    const uint64_t pipes = stat_clear_pipelines;
    clear(0, 0, c, 0x7, false, 0, false, 0, 0);
    EXPECT_EQ(stat_clear_pipelines, pipes + 1) << "a masked clear draws";
    p = pixels();
    EXPECT_EQ(at(p, 5, 5), 0x80FFFFFFu) << "alpha kept";

    clear(0, 0, c, 0x7, false, 0, false, 0, 0);
    EXPECT_EQ(stat_clear_pipelines, pipes + 1) << "the clear pipeline is cached";

    st.scissors[0] = {8, 8, 4, 4};
    const float blue[4] = {0, 0, 1, 1};
    clear(0, 0, blue, 0xF, false, 0, false, 0, 0);
    p = pixels();
    EXPECT_EQ(at(p, 9, 9), BLUE);
    EXPECT_EQ(at(p, 7, 9), 0x80FFFFFFu);
    EXPECT_EQ(at(p, 12, 12), 0x80FFFFFFu);
  });
}




// Masked clears at render scale 2: each kind clears the scissored (or
// regioned) bottom-right quarter of a 64x36 target, which is the quarter
// (64..128, 36..72) of its 128x72 image, and nothing outside it. A clear
// triangle sized from the game's size would cover only the image's top-left
// quarter and miss the area.
TEST_F(Draw, MaskedClearsAtRenderScaleTwoCoverTheirWholeArea) {
  renderer_set_scale(2, 2);
  renderer_set_alloc_scale(2, 2);
  constexpr uint32_t GW = 64, GH = 36, IW = 128, IH = 72;
  const st_scissor quarter{int32_t(GW / 2), int32_t(GH / 2), int32_t(GW / 2), int32_t(GH / 2)};
  auto inside = [&](uint32_t x, uint32_t y) { return x >= IW / 2 && y >= IH / 2; };
  desc cd{};
  cd.width = GW;
  cd.height = GH;
  cd.flags = NVN_TEXTURE_FLAG_RENDER_TARGET;
  enum kind { COLOUR, TEXTURE, STENCIL };
  struct row {
    const char *name;
    kind k;
    uint32_t before, inside;  // RGBA8 colour, or the stencil byte
  } rows[] = {
      {"colour, mask 0x7", COLOUR, 0x80402010u, 0x80FFFFFFu},
      {"texture clear of a region, mask 0x3", TEXTURE, 0x80402010u, 0x8040FFFFu},
      {"stencil, mask 0x0F", STENCIL, 0xFF, 0xF0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    tex_ptr t;
    if (r.k == STENCIL) {
      desc dd = cd;
      dd.format = 54;  // depth 32F, stencil 8 (a small 53 is drawn at its own scale)
      t = make_tex(dd);
      st.colour_count = 0;
      st.depth = t.get();
    } else {
      t = make_tex(cd);
      st.colour[0] = t.get();
      st.colour_count = 1;
    }
    st.targets_changed = 1;
    st.scissors[0] = {0, 0, 16384, 16384};
    vk_texture *b = renderer_mark_gpu_owned(t.get());
    ASSERT_TRUE(b->scalable);
    ASSERT_EQ(b->width, IW);
    ASSERT_EQ(b->height, IH);
    const float white[4] = {1, 1, 1, 0};
    if (r.k == STENCIL) {
      clear(-1, 0, nullptr, 0, true, 1.0f, true, r.before, 0xFF);
      st.scissors[0] = quarter;
      clear(-1, 0, nullptr, 0, false, 0.0f, true, 0x00, 0x0F);
    } else {
      clear_to(r.before);
      if (r.k == COLOUR) {
        st.scissors[0] = quarter;
        clear(0, 0, white, 0x7, false, 0, false, 0, 0);
      } else {
        // Through the list walk, as the game's texture clear arrives.
        vk_end_pass();
        copy_operand o{};
        o.texture = reinterpret_cast<uint64_t>(t.get());
        const int32_t region[6] = {int32_t(GW / 2), int32_t(GH / 2), 0, int32_t(GW / 2), int32_t(GH / 2), 1};
        memcpy(o.region, region, sizeof region);
        std::vector<uint8_t> list(2 * CMD_HEADER_SIZE + sizeof o + 16, 0);
        cmd_record rec{};
        rec.op = CMD_CLEAR_TEXTURE;
        rec.size = uint32_t(CMD_HEADER_SIZE + sizeof o + 16);
        rec.a5 = 0x3;
        memcpy(list.data(), &rec, sizeof rec);
        memcpy(list.data() + CMD_HEADER_SIZE, &o, sizeof o);
        memcpy(list.data() + CMD_HEADER_SIZE + sizeof o, white, 16);
        cmd_record end{};
        end.op = CMD_END;
        end.size = CMD_HEADER_SIZE;
        memcpy(list.data() + rec.size, &end, sizeof end);
        const uint64_t at = guest_alloc(list.size());
        memcpy(reinterpret_cast<void *>(at), list.data(), list.size());
        backend_execute(at);
      }
    }
    vk_end_pass();
    const bool s = r.k == STENCIL;
    const std::vector<uint8_t> p =
        read_level(b, s ? VK_IMAGE_ASPECT_STENCIL_BIT : VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, s ? 1 : 4);
    ASSERT_EQ(p.size(), size_t(IW) * IH * (s ? 1 : 4));
    int wrong = 0;
    for (uint32_t y = 0; y < IH; y += 3)
      for (uint32_t x = 0; x < IW; x += 3) {
        uint32_t v = 0;
        memcpy(&v, &p[(size_t(y) * IW + x) * (s ? 1 : 4)], s ? 1 : 4);
        const uint32_t want = inside(x, y) ? r.inside : r.before;
        if (v != want && wrong++ < 4) ADD_FAILURE() << x << "," << y << ": " << std::hex << v << " not " << want;
      }
    st.depth = nullptr;
    st.colour[0] = nullptr;
    st.scissors[0] = {0, 0, 16384, 16384};
    renderer_flush();
  }
  renderer_set_scale(1, 1);
  renderer_set_alloc_scale(1, 1);
}

// Two triangles in the left half (a list, a strip, a fan, a quad, a polygon)
// cover the pixels left of x = 16 and none right of it; the colours come from
// attribute 1 through the vertex and fragment programs.
TEST_F(Draw, EveryDrawnModeCoversItsPixels) {
  use_program(vs_code(), fs_varying_code());
  const vertex a{-1, -1, 0, 1, 0, 1}, b{0, -1, 0, 1, 0, 1}, c{0, 1, 0, 1, 0, 1}, d{-1, 1, 0, 1, 0, 1};
  struct row {
    const char *name;
    uint64_t mode;
    std::vector<vertex> v;
  } rows[] = {
      {"triangle list", 4, {a, b, c, a, c, d}},
      {"triangle strip", 5, {a, b, d, c}},
      {"triangle fan", 6, {a, b, c, d}},
      {"quads", 7, {a, b, c, d}},
      {"polygon", 9, {a, b, c, d}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    clear_to(GREY);
    vertices(r.v);
    const uint64_t drawn = stat_draws;
    draw_arrays(r.mode, 0, r.v.size());
    EXPECT_EQ(stat_draws, drawn + 1);
    const std::vector<uint8_t> p = pixels();
    ASSERT_EQ(p.size(), size_t(W) * H * 4);
    int wrong = 0;
    for (uint32_t y = 1; y < H; y += 6)
      for (uint32_t x = 1; x < W; x += 6)
        if (at(p, x, y) != (x < 16 ? GREEN : GREY) && wrong++ < 4)
          ADD_FAILURE() << x << "," << y << ": " << std::hex << at(p, x, y);
  }
}

// Indexed draws: 8-bit indices, and a strip whose restart index ends it, so
// the degenerate triangles after it join nothing to the quad before it.
TEST_F(Draw, IndexedDrawsWidenEightBitIndicesAndRestartStrips) {
  use_program(vs_code(), fs_varying_code());
  vertices({{-1, -1, 1, 0, 0, 1}, {0, -1, 1, 0, 0, 1}, {0, 1, 1, 0, 0, 1}, {-1, 1, 1, 0, 0, 1}, {1, 1, 1, 0, 0, 1}});
  {
    SCOPED_TRACE("8-bit triangle list");
    clear_to(GREY);
    const uint8_t idx[6] = {0, 1, 2, 0, 2, 3};
    draw_elements(4, 0, idx, 6, sizeof idx);
    const std::vector<uint8_t> p = pixels();
    EXPECT_EQ(at(p, 4, 4), RED);
    EXPECT_EQ(at(p, 12, 28), RED);
    EXPECT_EQ(at(p, 24, 16), GREY);
  }
  for (uint64_t type : {0, 1}) {
    SCOPED_TRACE(type ? "16-bit strip with restart" : "8-bit strip with restart");
    clear_to(GREY);
    st.primitive_restart = 1;
    st.primitive_restart_index = type ? 0xFFFF : 0xFF;
    // Without the restart, 2 3 4 would cover the right half's top.
    const uint16_t idx16[7] = {0, 1, 3, 2, 0xFFFF, 2, 4};
    const uint8_t idx8[7] = {0, 1, 3, 2, 0xFF, 2, 4};
    if (type)
      draw_elements(5, 1, idx16, 7, sizeof idx16);
    else
      draw_elements(5, 0, idx8, 7, sizeof idx8);
    const std::vector<uint8_t> p = pixels();
    EXPECT_EQ(at(p, 4, 4), RED);
    EXPECT_EQ(at(p, 12, 28), RED);
    EXPECT_EQ(at(p, 24, 28), GREY);
    st.primitive_restart = 0;
  }
}

// With restart off the restart index is an ordinary vertex: the stream holds
// 65,536 vertices, and vertices 255 and 65535 sit at the right edge, so the
// strip's first triangle (a, b, X) covers the right half only when X is read
// as a vertex. With restart on the strip is cut at X and only the triangle
// after it (the left half) is drawn. That triangle's vertices are the three
// below X, so even a stream copy bounded by the largest index without X
// still holds vertex X, and a restart lost on the way shows as pixels.
TEST_F(Draw, TheRestartIndexCutsAStripOnlyWhileRestartIsOn) {
  use_program(vs_code(), fs_varying_code());
  std::vector<vertex> v(65536, vertex{0, 0, 0, 0, 0, 0});
  v[0] = {0.2f, -1, 1, 0, 0, 1};
  v[1] = {1, -1, 1, 0, 0, 1};
  for (uint32_t x : {0xFFu, 0xFFFFu}) {
    v[x - 3] = {-1, -1, 1, 0, 0, 1};
    v[x - 2] = {0, -1, 1, 0, 0, 1};
    v[x - 1] = {-1, 1, 1, 0, 0, 1};
    v[x] = {1, 1, 1, 0, 0, 1};
  }
  vertices(v);
  struct row {
    const char *name;
    uint64_t type;
    uint32_t restart_index;
    bool restart;
  } rows[] = {
      {"8-bit, restart on", 0, 0xFF, true},
      {"8-bit, restart off", 0, 0xFF, false},
      {"16-bit, restart on", 1, 0xFFFF, true},
      {"16-bit, restart off", 1, 0xFFFF, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    clear_to(GREY);
    st.primitive_restart = r.restart;
    st.primitive_restart_index = r.restart_index;
    const uint16_t idx16[6] = {0, 1, 0xFFFF, 0xFFFC, 0xFFFD, 0xFFFE};
    const uint8_t idx8[6] = {0, 1, 0xFF, 0xFC, 0xFD, 0xFE};
    if (r.type)
      draw_elements(5, 1, idx16, 6, sizeof idx16);
    else
      draw_elements(5, 0, idx8, 6, sizeof idx8);
    const std::vector<uint8_t> p = pixels();
    EXPECT_EQ(at(p, 4, 4), RED);
    EXPECT_EQ(at(p, 30, 20), r.restart ? GREY : RED);
    st.primitive_restart = 0;
  }
}

// With primitive restart on, the restart index is no vertex in any mode: a
// triangle list whose indices end in it copies its stream (bound without a
// size, so only the largest index bounds the copy) no longer than the same
// list without it, where counting the restart index as a vertex would copy
// up to 65,536 vertices on every draw.
TEST_F(Draw, TheRestartIndexOfATriangleListDoesNotLengthenTheStreamCopy) {
  use_program(vs_code(), fs_varying_code());
  const std::vector<vertex> quad = {
      {-1, -1, 0, 1, 0, 1}, {0, -1, 0, 1, 0, 1}, {0, 1, 0, 1, 0, 1}, {-1, 1, 0, 1, 0, 1}};
  const uint64_t stream = guest_alloc(quad.size() * sizeof(vertex));
  memcpy(reinterpret_cast<void *>(stream), quad.data(), quad.size() * sizeof(vertex));
  st.vertex_buffers[0] = {stream, 0};
  struct row {
    const char *name;
    uint64_t type;
    uint32_t restart_index;
  } rows[] = {
      {"8-bit", 0, 0xFF},
      {"16-bit", 1, 0xFFFF},
      {"32-bit, restart index 0x10000", 2, 0x10000},
  };
  st.primitive_restart = 1;
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    st.primitive_restart_index = r.restart_index;
    const uint32_t list[7] = {0, 1, 2, 0, 2, 3, r.restart_index};
    std::vector<uint8_t> bytes;
    const size_t size = r.type == 0 ? 1 : r.type == 1 ? 2 : 4;
    for (uint32_t v : list) {
      const uint8_t *b = reinterpret_cast<const uint8_t *>(&v);
      bytes.insert(bytes.end(), b, b + size);
    }
    uint64_t taken[2] = {};
    for (int with_restart = 0; with_restart < 2; with_restart++) {
      clear_to(GREY);
      draw_elements(4, r.type, bytes.data(), 6, 6 * size);  // the program and pipeline are made
      gcopy_gen++;
      vk_transient_stats_take();
      const uint64_t drawn = stat_draws;
      draw_elements(4, r.type, bytes.data(), 6 + with_restart, (6 + with_restart) * size);
      taken[with_restart] = vk_transient_stats_take();
      EXPECT_EQ(stat_draws, drawn + 1);
      const std::vector<uint8_t> p = pixels();
      EXPECT_EQ(at(p, 4, 4), GREEN);
      EXPECT_EQ(at(p, 24, 16), GREY);
    }
    EXPECT_LE(taken[1], taken[0] + 64) << "upload bytes without the restart index " << taken[0];
  }
  st.primitive_restart = 0;
}

// ---- The fixed-function state as draws with pixel checks ----

// Depth functions (NVN 1 never .. 8 always): a first triangle writes depth
// at z 0.5 with the function always; a second, green one at z 0.25, 0.5 or
// 0.75 is drawn where the function passes for it against what is stored.
TEST_F(Draw, EachDepthFunctionPassesExactlyWhereItsNameSays) {
  use_program(vs_z_code(), fs_varying_code());
  desc dd = target_desc();
  dd.format = 52;  // depth 32F
  tex_ptr depth = make_tex(dd);
  st.depth = depth.get();
  st.targets_changed = 1;
  const char *names[8] = {"never", "less", "equal", "less or equal", "greater", "not equal", "greater or equal",
                          "always"};
  // Per function: passes when the incoming depth is below, equal to, above the stored one.
  const bool want[8][3] = {{false, false, false}, {true, false, false}, {false, true, false},
                           {true, true, false},   {false, false, true}, {true, false, true},
                           {false, true, true},   {true, true, true}};
  const float zs[3] = {0.25f, 0.5f, 0.75f};
  for (uint8_t f = 1; f <= 8; f++) {
    for (int rel = 0; rel < 3; rel++) {
      SCOPED_TRACE(std::string(names[f - 1]) + (rel == 0 ? ", nearer" : rel == 1 ? ", equal" : ", farther"));
      clear_to(GREY);
      clear(-1, 0, nullptr, 0, true, 1.0f, false, 0, 0);
      st.depth_stencil[0] = 1;
      st.depth_stencil[1] = 1;
      st.depth_stencil[2] = 8;
      vertices({{-1, -1, 1, 0, 0, 0.5f}, {3, -1, 1, 0, 0, 0.5f}, {-1, 3, 1, 0, 0, 0.5f}});
      draw_arrays(4, 0, 3);
      st.depth_stencil[1] = 0;
      st.depth_stencil[2] = f;
      const float z = zs[rel];
      vertices({{-1, -1, 0, 1, 0, z}, {3, -1, 0, 1, 0, z}, {-1, 3, 0, 1, 0, z}});
      draw_arrays(4, 0, 3);
      const uint32_t got = at(pixels(), 10, 10) & 0xFFFFFFu;
      EXPECT_EQ(got, want[f - 1][rel] ? 0x00FF00u : 0x0000FFu) << std::hex << got;
    }
  }
  // Depth write off keeps what was stored: a later "equal" draw at the
  // first depth still passes after a nearer draw that did not write.
  clear_to(GREY);
  clear(-1, 0, nullptr, 0, true, 1.0f, false, 0, 0);
  st.depth_stencil[1] = 1;
  st.depth_stencil[2] = 8;
  vertices({{-1, -1, 1, 0, 0, 0.5f}, {3, -1, 1, 0, 0, 0.5f}, {-1, 3, 1, 0, 0, 0.5f}});
  draw_arrays(4, 0, 3);
  st.depth_stencil[1] = 0;
  vertices({{-1, -1, 0, 0, 1, 0.25f}, {3, -1, 0, 0, 1, 0.25f}, {-1, 3, 0, 0, 1, 0.25f}});
  draw_arrays(4, 0, 3);
  st.depth_stencil[2] = 3;
  vertices({{-1, -1, 0, 1, 0, 0.5f}, {3, -1, 0, 1, 0, 0.5f}, {-1, 3, 0, 1, 0, 0.5f}});
  draw_arrays(4, 0, 3);
  EXPECT_EQ(at(pixels(), 10, 10) & 0xFFFFFFu, 0x00FF00u) << "a draw with depth write off wrote depth";
  st.depth_stencil[0] = 0;
  st.depth = nullptr;
  st.targets_changed = 1;
  renderer_flush();
}

// Stencil operations (NVN 1 keep .. 8 decrement with wrap) in each of the
// three places, on both faces' settings: the stencil byte after one draw
// over a cleared start value, reference 0x3C.
TEST_F(Draw, EachStencilOperationWritesItsValue) {
  use_program(vs_code(), fs_varying_code());
  desc dd = target_desc();
  dd.format = 54;  // depth 32F, stencil 8
  tex_ptr depth = make_tex(dd);
  st.depth = depth.get();
  st.targets_changed = 1;
  vertices({{-1, -1, 0, 1, 0, 1}, {3, -1, 0, 1, 0, 1}, {-1, 3, 0, 1, 0, 1}});
  enum where { PASS, FAIL, DEPTH_FAIL };
  struct row {
    const char *name;
    uint8_t op;
    where at;
    uint8_t start, want;
  } rows[] = {
      {"keep", 1, PASS, 0x5A, 0x5A},
      {"zero", 2, PASS, 0x5A, 0x00},
      {"replace", 3, PASS, 0x5A, 0x3C},
      {"increment", 4, PASS, 0x5A, 0x5B},
      {"increment, clamped", 4, PASS, 0xFF, 0xFF},
      {"decrement", 5, PASS, 0x5A, 0x59},
      {"decrement, clamped", 5, PASS, 0x00, 0x00},
      {"invert", 6, PASS, 0x5A, 0xA5},
      {"increment with wrap", 7, PASS, 0xFF, 0x00},
      {"decrement with wrap", 8, PASS, 0x00, 0xFF},
      {"decrement with wrap, not at zero", 8, PASS, 0x5A, 0x59},
      {"replace when the stencil test fails", 3, FAIL, 0x5A, 0x3C},
      {"invert when the depth test fails", 6, DEPTH_FAIL, 0x5A, 0xA5},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    clear(-1, 0, nullptr, 0, true, 1.0f, true, r.start, 0xFF);
    // The other two places keep; a test that fails decides by its place.
    uint32_t face = 0x111;
    const unsigned shift = r.at == FAIL ? 0 : r.at == DEPTH_FAIL ? 4 : 8;
    face = (face & ~(0xFu << shift)) | uint32_t(r.op) << shift;
    const uint32_t ops = face | face << 12;
    st.depth_stencil[3] = 1;
    st.depth_stencil[4] = r.at == FAIL ? 0x11 : 0x88;  // never, or always, on both faces
    st.depth_stencil[5] = uint8_t(ops);
    st.depth_stencil[6] = uint8_t(ops >> 8);
    st.depth_stencil[7] = uint8_t(ops >> 16);
    st.depth_stencil[0] = r.at == DEPTH_FAIL ? 1 : 0;
    st.depth_stencil[1] = 0;
    st.depth_stencil[2] = 1;  // never
    st.stencil_ref[0] = st.stencil_ref[1] = 0x3C;
    draw_arrays(4, 0, 3);
    vk_end_pass();
    vk_texture *b = tex_backend(depth.get());
    ASSERT_NE(b, nullptr);
    const std::vector<uint8_t> sb = read_level(b, VK_IMAGE_ASPECT_STENCIL_BIT, 0, 0, 1);
    ASSERT_EQ(sb.size(), size_t(W) * H);
    EXPECT_EQ(int(sb[size_t(10) * W + 10]), int(r.want));
  }
  // The back face's operations apply to a triangle seen from behind.
  clear(-1, 0, nullptr, 0, true, 1.0f, true, 0x5A, 0xFF);
  const uint32_t ops = 0x111 | 0x211u << 12;  // front keep, back zero on pass
  st.depth_stencil[0] = 0;
  st.depth_stencil[4] = 0x88;
  st.depth_stencil[5] = uint8_t(ops);
  st.depth_stencil[6] = uint8_t(ops >> 8);
  st.depth_stencil[7] = uint8_t(ops >> 16);
  vertices({{-1, -1, 0, 1, 0, 1}, {-1, 3, 0, 1, 0, 1}, {3, -1, 0, 1, 0, 1}});  // the other winding
  draw_arrays(4, 0, 3);
  vk_end_pass();
  const std::vector<uint8_t> sb = read_level(tex_backend(depth.get()), VK_IMAGE_ASPECT_STENCIL_BIT, 0, 0, 1);
  EXPECT_EQ(int(sb[size_t(10) * W + 10]), 0) << "the back face's pass operation";
  st.depth_stencil[3] = 0;
  st.depth = nullptr;
  st.targets_changed = 1;
  renderer_flush();
}

// Culling and the front face: a triangle counter-clockwise in clip space
// (y up) is front-facing exactly when the front face is 1 (counter-
// clockwise), under either window origin (the lower-left one flips y in
// the vertex program, which the front face must follow); the cull face
// (1 front, 2 back) removes it when it faces that way.
TEST_F(Draw, CullingRemovesTheFacesItNamesUnderBothWindowOrigins) {
  use_program(vs_code(), fs_varying_code());
  // Counter-clockwise with y up: lower left, lower right, upper left.
  const std::vector<vertex> ccw_y_up = {{-1, -1, 0, 1, 0, 1}, {3, -1, 0, 1, 0, 1}, {-1, 3, 0, 1, 0, 1}};
  const std::vector<vertex> cw_y_up = {ccw_y_up[0], ccw_y_up[2], ccw_y_up[1]};
  struct row {
    const char *name;
    uint32_t origin;  // 0 lower left, 1 upper left
    uint8_t front_face, cull;
    bool ccw_in_clip;
    bool drawn;
  } rows[] = {
      {"no culling", 0, 1, 0, true, true},
      {"back culled, front face ccw, a ccw triangle", 0, 1, 2, true, true},
      {"front culled, front face ccw, a ccw triangle", 0, 1, 1, true, false},
      {"back culled, front face cw, a ccw triangle", 0, 0, 2, true, false},
      {"front culled, front face cw, a ccw triangle", 0, 0, 1, true, true},
      {"back culled, front face ccw, a cw triangle", 0, 1, 2, false, false},
      {"upper-left origin: back culled, front face ccw, a ccw triangle", 1, 1, 2, true, true},
      {"upper-left origin: back culled, front face cw, a ccw triangle", 1, 0, 2, true, false},
      {"upper-left origin: front culled, front face cw, a ccw triangle", 1, 0, 1, true, true},
      {"upper-left origin: front culled, front face ccw, a cw triangle", 1, 1, 1, false, true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    guest_context ctx{};
    ctx.x[1] = r.origin;
    hle_nvnDeviceSetWindowOriginMode(&ctx);
    st.polygon[0] = r.cull;
    st.polygon[1] = r.front_face;
    clear_to(GREY);
    vertices(r.ccw_in_clip ? ccw_y_up : cw_y_up);
    draw_arrays(4, 0, 3);
    EXPECT_EQ(at(pixels(), 10, 10), r.drawn ? GREEN : GREY);
  }
  guest_context ctx{};
  hle_nvnDeviceSetWindowOriginMode(&ctx);
  st.polygon[0] = 0;
  st.polygon[1] = 1;
}

// Blending (NVN factors and equations) and channel masks over a target
// cleared to (64, 128, 192, 255) with the source colour (1, 0.25, 0, 0.5),
// each against the blend arithmetic worked out here.
TEST_F(Draw, BlendingAndChannelMasksGiveTheirArithmetic) {
  use_program(vs_code(), fs_varying_code());
  const float S[4] = {1.0f, 0.25f, 0.0f, 0.5f};
  vertices({{-1, -1, S[0], S[1], S[2], S[3]}, {3, -1, S[0], S[1], S[2], S[3]}, {-1, 3, S[0], S[1], S[2], S[3]}});
  const uint8_t Db[4] = {64, 128, 192, 255};
  float D[4];
  for (int c = 0; c < 4; c++) D[c] = Db[c] / 255.0f;
  const float K[4] = {0.5f, 0.5f, 0.5f, 0.25f};  // the blend colour
  auto clamp01 = [](float v) { return v < 0 ? 0.0f : v > 1 ? 1.0f : v; };
  struct row {
    const char *name;
    uint32_t mask;  // channels written
    bool blend;
    uint8_t src, dst, eq;  // colour; alpha the same unless given below
    float want[4];
    uint8_t src_alpha = 0, dst_alpha = 0;
  } rows[] = {
      {"no blending, red and alpha written", 0x9, false, 0, 0, 0, {S[0], D[1], D[2], S[3]}},
      {"no blending, green and blue written", 0x6, false, 0, 0, 0, {D[0], S[1], S[2], D[3]}},
      {"one + one, add", 0xF, true, 2, 2, 1,
       {clamp01(S[0] + D[0]), clamp01(S[1] + D[1]), clamp01(S[2] + D[2]), clamp01(S[3] + D[3])}},
      {"one - one, subtract", 0xF, true, 2, 2, 2,
       {clamp01(S[0] - D[0]), clamp01(S[1] - D[1]), clamp01(S[2] - D[2]), clamp01(S[3] - D[3])}},
      {"one, one, reverse subtract", 0xF, true, 2, 2, 3,
       {clamp01(D[0] - S[0]), clamp01(D[1] - S[1]), clamp01(D[2] - S[2]), clamp01(D[3] - S[3])}},
      {"min", 0xF, true, 2, 2, 4, {D[0] < S[0] ? D[0] : S[0], D[1] < S[1] ? D[1] : S[1], 0, S[3]}},
      {"max", 0xF, true, 2, 2, 5, {S[0], D[1], D[2], D[3]}},
      {"source alpha, one minus source alpha", 0xF, true, 5, 6, 1,
       {S[0] * S[3] + D[0] * (1 - S[3]), S[1] * S[3] + D[1] * (1 - S[3]), S[2] * S[3] + D[2] * (1 - S[3]),
        S[3] * S[3] + D[3] * (1 - S[3])}},
      {"destination colour, zero", 0xF, true, 9, 1, 1, {S[0] * D[0], S[1] * D[1], S[2] * D[2], S[3] * D[3]}},
      {"one minus destination alpha (0 here), source colour", 0xF, true, 8, 3, 1,
       {D[0] * S[0], D[1] * S[1], D[2] * S[2], D[3] * S[3]}},
      {"constant colour, one minus constant alpha", 0xF, true, 97, 100, 1,
       {S[0] * K[0] + D[0] * (1 - K[3]), S[1] * K[1] + D[1] * (1 - K[3]), S[2] * K[2] + D[2] * (1 - K[3]),
        S[3] * K[3] + D[3] * (1 - K[3])}},
      {"colour one, zero; alpha zero, zero", 0xF, true, 2, 1, 1, {S[0], S[1], S[2], 0}, 1, 1},
  };
  memcpy(st.blend_colour, K, sizeof K);
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    clear_to(uint32_t(Db[0]) | uint32_t(Db[1]) << 8 | uint32_t(Db[2]) << 16 | uint32_t(Db[3]) << 24);
    st.channel_mask = r.mask;
    st.colour_state[0] = r.blend ? 1 : 0;
    const uint8_t b[8] = {0, r.src, r.dst, r.src_alpha ? r.src_alpha : r.src, r.dst_alpha ? r.dst_alpha : r.dst,
                          r.eq, r.eq, 0};
    memcpy(st.blend[0], b, 8);
    draw_arrays(4, 0, 3);
    const uint32_t got = at(pixels(), 10, 10);
    for (int c = 0; c < 4; c++) {
      const int g = int((got >> (8 * c)) & 0xFF), w = int(std::lround(r.want[c] * 255.0f));
      EXPECT_NEAR(g, w, 2) << "channel " << c;
    }
  }
  st_defaults();
  st.colour[0] = target_.get();
  st.colour_count = 1;
  st.targets_changed = 1;
  st.viewports[0] = {0, 0, float(W), float(H)};
  st.attribs[0] = 22u | (0u << 8) | (0u << 13);
  st.attribs[1] = 46u | (0u << 8) | (8u << 13);
  st.attrib_count = 2;
  st.streams[0][0] = sizeof(vertex);
  st.stream_count = 1;
}

// Depth bias (polygon offset, fill enable bit 2 of the polygon state's last
// byte): a second triangle at the same depth passes "less" only when its
// bias pulls it nearer.
TEST_F(Draw, DepthBiasMovesADrawNearerOrFartherOnlyWhenEnabled) {
  use_program(vs_z_code(), fs_varying_code());
  desc dd = target_desc();
  dd.format = 52;
  tex_ptr depth = make_tex(dd);
  st.depth = depth.get();
  st.targets_changed = 1;
  struct row {
    const char *name;
    uint8_t enables;
    float units;
    bool drawn;
  } rows[] = {
      {"off, pulled nearer", 0, -1000, false},
      {"on, pulled nearer", 4, -1000, true},
      {"on, pushed farther", 4, 1000, false},
      {"point and line bits only", 3, -1000, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    clear_to(GREY);
    clear(-1, 0, nullptr, 0, true, 1.0f, false, 0, 0);
    st.depth_stencil[0] = 1;
    st.depth_stencil[1] = 1;
    st.depth_stencil[2] = 8;
    st.polygon[3] = 0;
    vertices({{-1, -1, 1, 0, 0, 0.5f}, {3, -1, 1, 0, 0, 0.5f}, {-1, 3, 1, 0, 0, 0.5f}});
    draw_arrays(4, 0, 3);
    st.depth_stencil[2] = 2;  // less
    st.polygon[3] = r.enables;
    st.polygon_offset_units = r.units;
    st.polygon_offset_factor = 0;
    st.polygon_offset_clamp = 0;
    vertices({{-1, -1, 0, 1, 0, 0.5f}, {3, -1, 0, 1, 0, 0.5f}, {-1, 3, 0, 1, 0, 0.5f}});
    draw_arrays(4, 0, 3);
    EXPECT_EQ(at(pixels(), 10, 10) & 0xFFFFFFu, r.drawn ? 0x00FF00u : 0x0000FFu);
  }
  st.polygon[3] = 0;
  st.polygon_offset_units = 0;
  st.depth_stencil[0] = 0;
  st.depth = nullptr;
  st.targets_changed = 1;
  renderer_flush();
}

// At render scale 2 a draw's viewport and scissor are the game's rectangles
// in the image's own pixels: a viewport over the left half and a scissor
// over the top half of a 64 x 36 target colour the top-left quarter of its
// 128 x 72 image, all of it.
TEST_F(Draw, AtRenderScaleTwoViewportAndScissorCoverTheirScaledArea) {
  renderer_set_scale(2, 2);
  renderer_set_alloc_scale(2, 2);
  constexpr uint32_t GW = 64, GH = 36, IW = 128, IH = 72;
  desc cd{};
  cd.width = GW;
  cd.height = GH;
  cd.flags = NVN_TEXTURE_FLAG_RENDER_TARGET;
  tex_ptr t = make_tex(cd);
  st.colour[0] = t.get();
  st.targets_changed = 1;
  vk_texture *b = renderer_mark_gpu_owned(t.get());
  ASSERT_TRUE(b->scalable);
  ASSERT_EQ(b->width, IW);
  use_program(vs_code(), fs_varying_code());
  vertices({{-1, -1, 0, 1, 0, 1}, {3, -1, 0, 1, 0, 1}, {-1, 3, 0, 1, 0, 1}});
  st.viewports[0] = {0, 0, float(GW / 2), float(GH)};
  clear_to(GREY);
  st.scissors[0] = {0, 0, int32_t(GW), int32_t(GH / 2)};
  draw_arrays(4, 0, 3);
  vk_end_pass();
  const std::vector<uint8_t> p = read_level(b, VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 4);
  ASSERT_EQ(p.size(), size_t(IW) * IH * 4);
  int wrong = 0;
  for (uint32_t y = 1; y < IH; y += 4)
    for (uint32_t x = 1; x < IW; x += 4) {
      uint32_t v;
      memcpy(&v, &p[(size_t(y) * IW + x) * 4], 4);
      // The scissor's rows in the image: with the lower-left origin the
      // game's bottom rows come first in memory either way, so either
      // half of the rows; the viewport's columns are the left half.
      const bool want = x < IW / 2 && y < IH / 2;
      if ((v == GREEN) != want && wrong++ < 4) ADD_FAILURE() << x << "," << y << ": " << std::hex << v;
    }
  st.scissors[0] = {0, 0, 16384, 16384};
  st.viewports[0] = {0, 0, float(W), float(H)};
  st.colour[0] = target_.get();
  st.targets_changed = 1;
  renderer_set_scale(1, 1);
  renderer_set_alloc_scale(1, 1);
  renderer_flush();
}

// A non-zero first vertex and first instance: the draw starts at vertex 3
// of stream 0 and takes its colour from instance 2 of stream 1 (divisor 1).
TEST_F(Draw, FirstVertexAndFirstInstanceEachPickTheirOwnStream) {
  use_program(vs_code(), fs_varying_code());
  const std::vector<vertex> v = {{0, 0, 0, 0, 0, 0},   {0, 0, 0, 0, 0, 0},   {0, 0, 0, 0, 0, 0},
                                 {-1, -1, 0, 0, 0, 0}, {3, -1, 0, 0, 0, 0}, {-1, 3, 0, 0, 0, 0}};
  vertices(v);
  const float colours[3][4] = {{1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 1, 1}};
  const uint64_t inst = guest_alloc(sizeof colours);
  memcpy(reinterpret_cast<void *>(inst), colours, sizeof colours);
  st.vertex_buffers[1] = {inst, sizeof colours};
  st.attribs[1] = 46u | (1u << 8) | (0u << 13);  // RGBA32F from stream 1
  st.streams[1][0] = 16;
  st.streams[1][1] = 1;
  st.stream_count = 2;
  clear_to(GREY);
  cmd_record r{};
  r.op = CMD_DRAW_ARRAYS;
  r.a1 = 4;
  r.a2 = 3;  // first vertex
  r.a3 = 3;
  r.a4 = 2;  // first instance
  r.a5 = 1;
  draw_ready(r, false);
  EXPECT_EQ(at(pixels(), 10, 10), BLUE);
  st.attribs[1] = 46u | (0u << 8) | (8u << 13);
  st.streams[1][0] = st.streams[1][1] = 0;
  st.stream_count = 1;
  st.vertex_buffers[1] = {};
}

// 32-bit indices with a base vertex: indices 0..2 name vertices 4..6.
TEST_F(Draw, ThirtyTwoBitIndicesWithABaseVertex) { base_vertex_draw(); }

// The last vertex an index list reaches is copied whole: a stride of 512
// with the attributes 300 bytes in, so no padding behind the copy reaches
// them.
TEST_F(Draw, TheLastIndexedVertexIsCopiedAtAWideStride) {
  use_program(vs_code(), fs_varying_code());
  constexpr uint32_t stride = 512, off = 300;
  const vertex tri[3] = {{-1, -1, 0, 1, 0, 1}, {3, -1, 0, 1, 0, 1}, {-1, 3, 0, 1, 0, 1}};
  const uint64_t stream = guest_alloc(3 * stride);
  memset(reinterpret_cast<void *>(stream), 0, 3 * stride);
  for (int i = 0; i < 3; i++) memcpy(reinterpret_cast<void *>(stream + i * stride + off), &tri[i], sizeof(vertex));
  st.vertex_buffers[0] = {stream, 3 * stride};
  st.streams[0][0] = stride;
  st.attribs[0] = 22u | (0u << 8) | (off << 13);
  st.attribs[1] = 46u | (0u << 8) | ((off + 8) << 13);
  clear_to(GREY);
  const uint16_t idx[3] = {0, 1, 2};
  draw_elements(4, 1, idx, 3, sizeof idx);
  const std::vector<uint8_t> p = pixels();
  // The third vertex is the upper left corner: read as zeros it would
  // leave the triangle degenerate.
  EXPECT_EQ(at(p, 2, 2), GREEN);
  EXPECT_EQ(at(p, 10, 10), GREEN);
  st.streams[0][0] = sizeof(vertex);
  st.attribs[0] = 22u | (0u << 8) | (0u << 13);
  st.attribs[1] = 46u | (0u << 8) | (8u << 13);
}

// Uniform slot 0 of the fragment stage reaches constant buffer 3, and two
// binds of the same range in one submission upload once; after an inline
// update (which raises the copy generation) it is uploaded again.
TEST_F(Draw, AUniformSlotColoursTheDrawAndEqualBindsUploadOnce) {
  use_program(vs_code(), fs_uniform_code());
  vertices({{-1, -1, 0, 0, 0, 0}, {3, -1, 0, 0, 0, 0}, {-1, 3, 0, 0, 0, 0}});
  const float colour[4] = {0, 0, 1, 1};
  const uint64_t u = guest_alloc(256);
  memcpy(reinterpret_cast<void *>(u), colour, sizeof colour);
  st.uniform[1][0] = {u, 256};
  clear_to(GREY);
  draw_arrays(4, 0, 3);  // makes the program and pipeline
  renderer_submit();     // a new submission: no copy of the first draw matches
  uint64_t copied = prof_cb_copied, reused = prof_cb_reused;
  draw_arrays(4, 0, 3);
  const uint64_t first = prof_cb_copied - copied;
  copied = prof_cb_copied;
  const uint64_t sets = prof_sets_new, sets_reused = prof_sets_reused;
  draw_arrays(4, 0, 3);
  const uint64_t equal = prof_cb_copied - copied, reused_equal = prof_cb_reused - reused;
  EXPECT_EQ(prof_sets_new, sets) << "the same program's sets serve the next draw of the submission";
  EXPECT_EQ(prof_sets_reused, sets_reused + 2);
  // Another range of the same size in the same submission: a new copy, the
  // same sets (the copies' offsets are dynamic).
  const uint64_t u2 = guest_alloc(256);
  memcpy(reinterpret_cast<void *>(u2), colour, sizeof colour);
  st.uniform[1][0] = {u2, 256};
  const uint64_t sets2 = prof_sets_new;
  draw_arrays(4, 0, 3);
  EXPECT_EQ(prof_sets_new, sets2);
  st.uniform[1][0] = {u, 256};
  copied = prof_cb_copied;
  gcopy_gen++;
  draw_arrays(4, 0, 3);
  const uint64_t after = prof_cb_copied - copied;
  const std::vector<uint8_t> p = pixels();
  EXPECT_EQ(at(p, 10, 10), BLUE);
  // The uniform range is copied by the first draw of the submission, by
  // none of the draws after it, and again after the update (the vertex
  // stream, copied through the same cache, is not a constant block).
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(equal, 0u);
  EXPECT_EQ(reused_equal, 1u) << "the uniform range's copy serves the second draw";
  EXPECT_EQ(after, first);
}

// A geometry program: the three vertices' positions passed on as one
// triangle, each with generic output 0 = R8..R11, which `colour` sets first.
std::vector<uint8_t> gs_colour_code(void (*colour)(mx_program &)) {
  mx_program p;
  colour(p);
  for (unsigned k = 0; k < 3; k++) p.add(mxa::mov32i(20 + k, k));  // vertex numbers
  for (unsigned k = 0; k < 3; k++) {
    p.add(mxa::word(io::ald(0, io::A_POS, 4, 20 + k)));
    p.add(mxa::word(io::ast(0, io::A_POS, 4)));
    p.add(mxa::word(io::ast(8, io::attr(0), 4)));
    p.add(mxa::word(io::out_imm(io::RZ, true, false)));
  }
  p.add(mxa::word(io::out_imm(io::RZ, false, true)));
  p.add(mxa::self_branch());
  // One invocation, triangle strips of at most 3 vertices.
  return io_code(MAXWELL_STAGE_GS, p.words(), {{56, 1u << 24}, {60, 7u << 24}, {64, 3}});
}

// The colour: the geometry stage's uniform slot 0 (constant buffer 3),
// words 0..3.
std::vector<uint8_t> gs_uniform_code() {
  return gs_colour_code([](mx_program &p) {
    for (unsigned c = 0; c < 4; c++) p.add(mxa::mov_cb(8 + c, 3, 4 * c));
  });
}

// The colour: the geometry stage's texture slot 0 (handle word 8) at the
// middle of the texture, level 0.
std::vector<uint8_t> gs_texture_code() {
  return gs_colour_code([](mx_program &p) {
    p.add(mxa::mov32i(4, 0x3f000000u));  // 0.5
    p.add(mxa::mov32i(5, 0x3f000000u));
    p.add(mxa::word(mxa::tex_word(1, false, 8, 4, io::RZ, 8, 15, false, false, 1)));
  });
}

// Frame interpolation replays a recorded frame's draw after the game has
// written its next frame's constants: the in-between's geometry stage, like
// its vertex and fragment stages, binds the uniform bytes its frame bound.
// Outside the replay the draw binds the live ones.
TEST_F(Draw, AnInBetweensGeometryStageBindsTheUniformBytesItsFrameBound) {
  const float red[4] = {1, 0, 0, 1}, blue[4] = {0, 0, 1, 1};
  const uint64_t u = guest_alloc(256);
  memset(reinterpret_cast<void *>(u), 0, 256);
  memcpy(reinterpret_cast<void *>(u), red, sizeof red);
  st.uniform[NVN_STAGE_GEOMETRY][0] = {u, 256};
  keeps_its_frames_binding(gs_uniform_code(), interp_uniform_kind(NVN_STAGE_GEOMETRY),
                           [&] { memcpy(reinterpret_cast<void *>(u), blue, sizeof blue); });
}

// The same for a texture the geometry program samples: the game registers
// another texture in the pool slot for its next frame, and the in-between's
// geometry stage, like its vertex and fragment stages, samples the entry its
// frame had. Outside the replay the draw samples the live entry.
TEST_F(Draw, AnInBetweensGeometryStageSamplesTheTextureEntryItsFrameHad) {
  const uint32_t reds[4] = {RED, RED, RED, RED}, blues[4] = {BLUE, BLUE, BLUE, BLUE};
  tex_ptr frame_tex = texture_2x2(reds), next_tex = texture_2x2(blues);
  bound_pools<2> pools({nullptr, frame_tex.get()});
  st.textures[NVN_STAGE_GEOMETRY][0] = 1;  // texture 1, sampler 0
  keeps_its_frames_binding(gs_texture_code(), interp_texture_kind(NVN_STAGE_GEOMETRY),
                           [&] { pools.slots[1].texture = next_tex.get(); });
  vk_end_pass();
  renderer_flush();
  st.texture_pool = nullptr;
  st.sampler_pool = nullptr;
}

// The fragment program: colour target 0 = uniform slot 0's last four words
// of 256 bytes (offsets 240..252).
std::vector<uint8_t> fs_uniform_tail_code() {
  mx_program p;
  for (unsigned c = 0; c < 4; c++) p.add(mxa::mov_cb(c, 3, 240 + 4 * c));
  p.add(mxa::self_branch());
  return io_code(MAXWELL_STAGE_FS, p.words(), {{120, 0xF}});
}

// A read of a uniform binding's last four bytes reaches the shader; a
// binding four bytes shorter reads zero there.
TEST_F(Draw, AUniformBindingsLastFourBytesReachTheShader) {
  use_program(vs_code(), fs_uniform_tail_code());
  vertices({{-1, -1, 0, 0, 0, 0}, {3, -1, 0, 0, 0, 0}, {-1, 3, 0, 0, 0, 0}});
  const uint64_t u = guest_alloc(512);
  memset(reinterpret_cast<void *>(u), 0, 512);
  const float tail[4] = {0.0f, 0.0f, 1.0f, 1.0f};  // blue, opaque: the last word is alpha
  memcpy(reinterpret_cast<void *>(u + 240), tail, sizeof tail);
  for (const uint64_t size : {uint64_t{256}, uint64_t{252}}) {
    SCOPED_TRACE(size);
    st.uniform[1][0] = {u, size};
    gcopy_gen++;
    clear_to(GREY);
    draw_arrays(4, 0, 3);
    EXPECT_EQ(at(pixels(), 10, 10), size == 256 ? BLUE : 0x00FF0000u);
  }
  st.uniform[1][0] = {};
}

// The driver constant buffer holds the fragment stage's storage bindings as
// {address, size} at 0x510.
TEST_F(Draw, TheDriverConstantBufferHoldsTheStorageBindings) {
  use_program(vs_code(), fs_driver_code());
  vertices({{-1, -1, 0, 0, 0, 0}, {3, -1, 0, 0, 0, 0}, {-1, 3, 0, 0, 0, 0}});
  // Words that read as the floats 1.0, 0.0, 0.5, 0.0: colour (255, 0, 128, 0).
  st.storage[1][0] = {0x3f800000ull, 0x3f000000ull};
  clear_to(GREY);
  draw_arrays(4, 0, 3);
  const std::vector<uint8_t> p = pixels();
  EXPECT_EQ(at(p, 10, 10), 0x008000FFu);
  st.storage[1][0] = {};
}

// The driver constant buffer is made once per submission for equal storage
// bindings, and again when they change: the draw after the change sees the
// new binding. It is cut to the shader's size unless
// CORVHOST_VK_NO_CBUF_LEAN is set, when all 2048 bytes are uploaded; the
// render-scale table and the tint of an equal draw are not uploaded again
// either, so such a draw uploads less than 2048 bytes.
TEST_F(Draw, TheDriverBufferIsMadeOncePerBindingsAndCutToTheShadersSize) {
  const char *no_lean = getenv("CORVHOST_VK_NO_CBUF_LEAN");
  const bool lean = !(no_lean && *no_lean);
  use_program(vs_code(), fs_driver_code());
  vertices({{-1, -1, 0, 0, 0, 0}, {3, -1, 0, 0, 0, 0}, {-1, 3, 0, 0, 0, 0}});
  st.storage[1][0] = {0x3f800000ull, 0x3f000000ull};  // (255, 0, 128, 0)
  clear_to(GREY);
  draw_arrays(4, 0, 3);  // the program and pipeline are made
  renderer_submit();
  draw_arrays(4, 0, 3);
  uint64_t copied = prof_cb_copied, reused = prof_cb_reused;
  draw_arrays(4, 0, 3);
  EXPECT_EQ(prof_cb_copied, copied) << "equal bindings: no new driver buffer";
  EXPECT_GT(prof_cb_reused, reused);
  // Another binding: the driver buffer is made again, with the new words.
  st.storage[1][0] = {0x3f000000ull, 0x3f800000ull};  // (128, 0, 255, 0)
  copied = prof_cb_copied;
  vk_transient_stats_take();
  draw_arrays(4, 0, 3);
  const uint64_t bytes = vk_transient_stats_take();
  EXPECT_EQ(prof_cb_copied, copied + 1);
  if (lean)
    EXPECT_LT(bytes, 2048u) << "only the driver buffer's bytes the shader reads";
  else
    EXPECT_GE(bytes, 2048u) << "the whole driver buffer";
  const std::vector<uint8_t> p = pixels();
  EXPECT_EQ(at(p, 10, 10), 0x00FF0080u);
  st.storage[1][0] = {};
}

// Draws of one submission whose sets serve again unless an input changed:
// after two equal draws (the second writes no set), one input changes and
// the next draw must show it. Each row changes exactly one: a uniform range
// to another range, to another offset of the same memory, to a shorter size
// (the shader reads past it), a storage binding's address or only its size
// (read back from the driver buffer), the sampled texture, and the sampled
// texture's render scale alone (same texture, view and sampler).
TEST_F(Draw, ADrawAfterOneChangedInputBindsIt) {
  const auto colour_at = [](uint64_t at, const float (&c)[4]) { memcpy(reinterpret_cast<void *>(at), c, 16); };
  const float blue[4] = {0, 0, 1, 1}, red[4] = {1, 0, 0, 1};
  const uint64_t u = guest_alloc(512), u2 = guest_alloc(256);
  memset(reinterpret_cast<void *>(u), 0, 512);
  colour_at(u, blue);
  colour_at(u + 256, red);
  colour_at(u + 240, blue);  // the tail a 256-byte binding's last words hold
  colour_at(u2, red);

  const uint32_t reds[4] = {RED, RED, RED, RED}, greens[4] = {GREEN, GREEN, GREEN, GREEN};
  tex_ptr red_tex = texture_2x2(reds), green_tex = texture_2x2(greens), scaled;
  vk_texture *scaled_b = nullptr;
  bound_pools<4> pools({nullptr, red_tex.get(), green_tex.get()});

  // A render target allocated at twice its size, cleared green and then
  // drawn red at its own size: red in its top-left quarter. Sampled across
  // the whole target with its row (fraction 0.5) it reads red everywhere;
  // drawn at twice its size from then on (fraction 1) its green part shows
  // at the bottom right.
  const auto make_scaled = [&] {
    renderer_set_alloc_scale(2, 2);
    renderer_set_scale(2, 2);
    desc bd{};
    bd.width = 64;
    bd.height = 36;
    bd.flags = NVN_TEXTURE_FLAG_RENDER_TARGET;
    scaled = make_tex(bd);
    scaled_b = renderer_mark_gpu_owned(scaled.get());
    ASSERT_TRUE(scaled_b && scaled_b->scalable);
    st.colour[0] = scaled.get();
    st.targets_changed = 1;
    clear_to(GREEN);
    vk_end_pass();
    renderer_set_scale(1, 1);
    st.targets_changed = 1;
    clear_to(RED);
    vk_end_pass();
    st.colour[0] = target_.get();
    st.targets_changed = 1;
    pools.slots[3].texture = scaled.get();
    st.textures[1][0] = 3;
  };

  const struct {
    const char *what;
    std::vector<uint8_t> (*fs)();
    std::function<void()> before, change;
    uint32_t want_before, want_after;
  } cases[] = {
      {"a uniform range moved to other memory", fs_uniform_code, [&] { st.uniform[1][0] = {u, 256}; },
       [&] { st.uniform[1][0] = {u2, 256}; }, BLUE, RED},
      {"a uniform range moved within its memory", fs_uniform_code, [&] { st.uniform[1][0] = {u, 256}; },
       [&] { st.uniform[1][0] = {u + 256, 256}; }, BLUE, RED},
      {"a uniform range cut short of what the shader reads", fs_uniform_tail_code,
       [&] { st.uniform[1][0] = {u, 256}; }, [&] { st.uniform[1][0] = {u, 240}; }, BLUE, 0u},
      // Words that read as floats: address 1.0, 0.0 and size 0.5, 0.0.
      {"a storage binding's address", fs_driver_code, [&] { st.storage[1][0] = {0x3f800000ull, 0x3f000000ull}; },
       [&] { st.storage[1][0] = {0x3f000000ull, 0x3f000000ull}; }, 0x008000FFu, 0x00800080u},
      {"a storage binding's size", fs_driver_code, [&] { st.storage[1][0] = {0x3f800000ull, 0x3f000000ull}; },
       [&] { st.storage[1][0] = {0x3f800000ull, 0x3f800000ull}; }, 0x008000FFu, 0x00FF00FFu},
      {"the sampled texture", fs_texture_code, [&] { st.textures[1][0] = 1; }, [&] { st.textures[1][0] = 2; }, RED,
       GREEN},
      {"the sampled texture's render scale", fs_texture_code, make_scaled,
       [&] { scaled_b->render_x = scaled_b->render_y = 2; }, RED, GREEN},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    use_program(vs_code(), c.fs());
    // uv from attribute 1: 0..1 across the target.
    vertices({{-1, -1, 0, 0, 0, 0}, {3, -1, 2, 0, 0, 0}, {-1, 3, 0, 2, 0, 0}});
    c.before();
    draw_arrays(4, 0, 3);  // makes the program and pipeline
    renderer_submit();
    tex_ptr first = make_target(), second = make_target();
    st.colour[0] = first.get();
    st.targets_changed = 1;
    draw_arrays(4, 0, 3);
    const uint64_t written = prof_sets_new;
    draw_arrays(4, 0, 3);
    EXPECT_EQ(prof_sets_new, written) << "the equal draw finds its sets";
    c.change();
    st.colour[0] = second.get();
    st.targets_changed = 1;
    draw_arrays(4, 0, 3);
    EXPECT_EQ(at(pixels(first.get()), 28, 28), c.want_before);
    EXPECT_EQ(at(pixels(second.get()), 28, 28), c.want_after);
    st.colour[0] = target_.get();
    st.targets_changed = 1;
    st.uniform[1][0] = {};
    st.storage[1][0] = {};
    st.textures[1][0] = 0;
  }
  st.texture_pool = nullptr;
  st.sampler_pool = nullptr;
  renderer_set_alloc_scale(1, 1);
  renderer_flush();
}

// A texture in a texture pool, sampled through slot 0's handle with the
// pool's sampler: each half of a 2-texel-wide texture colours its half.
TEST_F(Draw, APooledTextureIsSampled) {
  use_program(vs_code(), fs_texture_code());
  // uv from attribute 1 (x, y in 0..1 across the target).
  vertices({{-1, -1, 0, 0, 0, 0}, {3, -1, 2, 0, 0, 0}, {-1, 3, 0, 2, 0, 0}});
  const uint32_t texels[4] = {RED, GREEN, RED, GREEN};
  tex_ptr tex = texture_2x2(texels);
  // Slot 1 of the pool: handle 0 means nothing is bound.
  bound_pools<2> pools({nullptr, tex.get()});
  st.textures[1][0] = 1;  // texture 1, sampler 0
  clear_to(GREY);
  draw_arrays(4, 0, 3);
  const std::vector<uint8_t> p = pixels();
  EXPECT_EQ(at(p, 4, 10), RED);
  EXPECT_EQ(at(p, 28, 10), GREEN);
  st.texture_pool = nullptr;
  st.sampler_pool = nullptr;
  renderer_flush();
}

// A handle whose texture index equals the texture pool's count names no
// slot, though memory behind the pool's last slot holds a texture; so does a
// sampler index equal to the sampler pool's count.
TEST_F(Draw, AHandleIndexEqualToThePoolsCountSamplesNothing) {
  use_program(vs_code(), fs_texture_code());
  vertices({{-1, -1, 0, 0, 0, 0}, {3, -1, 2, 0, 0, 0}, {-1, 3, 0, 2, 0, 0}});
  const uint32_t texels[4] = {RED, GREEN, RED, GREEN};
  tex_ptr tex = texture_2x2(texels);
  texture_pool_slot slots[2] = {};
  slots[0].texture = tex.get();
  slots[1].texture = tex.get();
  texture_pool_host pool{0, 1, slots};  // one slot; slots[1] lies behind it
  sampler_slot samplers[2] = {};  // nearest filtering; slots[1] lies behind the pool
  sampler_pool_host spool{0, 1, samplers};
  st.texture_pool = &pool;
  st.sampler_pool = &spool;
  st.textures[1][0] = 1;  // texture 1 (the count), sampler 0
  clear_to(GREY);
  draw_arrays(4, 0, 3);
  std::vector<uint8_t> p = pixels();
  const uint32_t nothing = at(p, 4, 10);
  EXPECT_NE(nothing, RED);
  EXPECT_EQ(at(p, 28, 10), nothing);
  // Texture 0 with sampler 1 (the count): the texture, with the default
  // sampler, which filters linearly: half-way across, red and green mix.
  st.textures[1][0] = 1u << 20;
  draw_arrays(4, 0, 3);
  p = pixels();
  EXPECT_EQ(at(p, 4, 10), RED);
  EXPECT_NE(at(p, 16, 10), RED);
  EXPECT_NE(at(p, 16, 10), GREEN);
  st.texture_pool = nullptr;
  st.sampler_pool = nullptr;
  renderer_flush();
}

// The slot's texture registered again with a view of its own (red and blue
// swapped), then with another (red everywhere), in the same frame: each
// draw samples through the view in force, not one an earlier draw made and
// remembered. A second equal draw of a submission uploads nothing: its
// render-scale table and constant data are those of the first.
TEST_F(Draw, ASlotRegisteredWithAnotherViewSamplesItInTheSameFrame) {
  use_program(vs_code(), fs_texture_code());
  vertices({{-1, -1, 0, 0, 0, 0}, {3, -1, 2, 0, 0, 0}, {-1, 3, 0, 2, 0, 0}});
  const uint32_t texels[4] = {RED, GREEN, RED, GREEN};
  tex_ptr tex = texture_2x2(texels);
  bound_pools<2> pools({nullptr, tex.get()});
  st.textures[1][0] = 1;
  clear_to(GREY);
  draw_arrays(4, 0, 3);
  renderer_submit();
  draw_arrays(4, 0, 3);
  vk_transient_stats_take();
  draw_arrays(4, 0, 3);
  EXPECT_EQ(vk_transient_stats_take(), 0u) << "an equal draw uploads again";
  EXPECT_EQ(at(pixels(), 4, 10), RED);
  {
    std::lock_guard<std::mutex> hold(g_pool_lock);
    pools.slots[1].has_view = 1;
    pools.slots[1].view = nvn_texture_view{};
    pools.slots[1].view.set_mask = NVN_VIEW_SET_SWIZZLE;
    const uint8_t swap[4] = {4, 3, 2, 5};  // B, G, R, A
    memcpy(pools.slots[1].view.swizzle, swap, 4);
  }
  draw_arrays(4, 0, 3);
  const std::vector<uint8_t> p = pixels();
  EXPECT_EQ(at(p, 4, 10), BLUE);
  EXPECT_EQ(at(p, 28, 10), GREEN);
  {
    std::lock_guard<std::mutex> hold(g_pool_lock);
    const uint8_t reds[4] = {2, 2, 2, 5};  // R, R, R, A
    memcpy(pools.slots[1].view.swizzle, reds, 4);
  }
  draw_arrays(4, 0, 3);
  const std::vector<uint8_t> q = pixels();
  EXPECT_EQ(at(q, 4, 10), 0xFFFFFFFFu);
  EXPECT_EQ(at(q, 28, 10), 0xFF000000u);
  st.texture_pool = nullptr;
  st.sampler_pool = nullptr;
  renderer_flush();
}

// The render-scale table follows the sampled texture from draw to draw of
// one submission. B is a render target allocated at twice its size and
// drawn at its own size: green everywhere but the drawn (top-left) quarter,
// red. Sampled, B's row scales the coordinates to that quarter, so the whole
// target turns red; with the row of the texture sampled before (a plain one,
// nothing to scale) three quarters would turn green. Back to the plain
// texture, its own row again.
TEST_F(Draw, TheRenderScaleRowFollowsTheSampledTextureWithinASubmission) {
  renderer_set_alloc_scale(2, 2);
  renderer_set_scale(2, 2);
  desc bd{};
  bd.width = 64;  // the smallest kind of target that is drawn scaled
  bd.height = 36;
  bd.flags = NVN_TEXTURE_FLAG_RENDER_TARGET;
  tex_ptr b_tex = make_tex(bd);
  vk_texture *b = renderer_mark_gpu_owned(b_tex.get());
  ASSERT_TRUE(b && b->scalable);
  ASSERT_EQ(b->width, 128u);
  st.colour[0] = b_tex.get();
  st.targets_changed = 1;
  clear_to(GREEN);
  vk_end_pass();
  renderer_set_scale(1, 1);  // drawn at its own size from here on
  st.targets_changed = 1;
  clear_to(RED);
  vk_end_pass();
  float fx, fy;
  renderer_texture_fraction(b_tex.get(), &fx, &fy);
  ASSERT_EQ(fx, 0.5f);
  ASSERT_EQ(fy, 0.5f);
  st.colour[0] = target_.get();
  st.targets_changed = 1;

  use_program(vs_code(), fs_texture_code());
  vertices({{-1, -1, 0, 0, 0, 0}, {3, -1, 2, 0, 0, 0}, {-1, 3, 0, 2, 0, 0}});
  const uint32_t texels[4] = {BLUE, BLUE, BLUE, BLUE};
  tex_ptr a_tex = texture_2x2(texels);
  bound_pools<3> pools({nullptr, a_tex.get(), b_tex.get()});
  // The program and pipeline are made first; then the three draws go into
  // one submission, each into a target of its own, read back after all.
  st.textures[1][0] = 1;
  draw_arrays(4, 0, 3);
  renderer_submit();
  const struct {
    uint64_t handle;
    uint32_t want;
  } draws[] = {{1, BLUE}, {2, RED}, {1, BLUE}};
  tex_ptr targets[3];
  for (int i = 0; i < 3; i++) {
    targets[i] = make_target();
    st.colour[0] = targets[i].get();
    st.targets_changed = 1;
    st.textures[1][0] = draws[i].handle;
    draw_arrays(4, 0, 3);
  }
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(draws[i].handle == 1 ? "the plain texture" : "the scaled render target");
    const std::vector<uint8_t> p = pixels(targets[i].get());
    for (const auto &[x, y] : {std::pair{4u, 4u}, {28u, 4u}, {4u, 28u}, {28u, 28u}})
      EXPECT_EQ(at(p, x, y), draws[i].want) << "draw " << i << " at " << x << "," << y;
  }
  st.colour[0] = target_.get();
  st.targets_changed = 1;
  st.texture_pool = nullptr;
  st.sampler_pool = nullptr;
  renderer_set_alloc_scale(1, 1);
  renderer_flush();
}

// A sampler registered into a pool slot while a draw is making the Vulkan
// sampler of the slot's old state: the slot must not keep that sampler, or
// it would sample with the old state until registered again.
TEST_F(Draw, ARegistrationDuringADrawDoesNotKeepTheOldSampler) {
  use_program(vs_code(), fs_texture_code());
  vertices({{-1, -1, 0, 0, 0, 0}, {3, -1, 2, 0, 0, 0}, {-1, 3, 0, 2, 0, 0}});
  desc d{};
  d.width = d.height = 2;
  tex_ptr tex = make_guest(d);
  bound_pools<2> pools({nullptr, tex.get()});
  st.textures[1][0] = 1;
  clear_to(GREY);
  draw_arrays(4, 0, 3);  // the program and pipeline are made
  // States of their own, so that neither sampler was made before, also not
  // by an earlier run of the case in this process: samplers are kept.
  static float round = 0;
  round += 1.0f / 64;
  pools.samplers[0].state.lod_bias = 1.25f + round;
  pools.samplers[0].sampler = pools.samplers[0].nearest = nullptr;
  sampler_host replacement{};
  replacement.state.lod_bias = 2.5f + round;
  replacement.state.mag_filter = 1;
  const uint64_t objects = guest_alloc(16);
  const uint64_t pool_word = reinterpret_cast<uint64_t>(&pools.spool);
  const uint64_t sampler_word = reinterpret_cast<uint64_t>(&replacement);
  memcpy(reinterpret_cast<void *>(objects), &pool_word, 8);
  memcpy(reinterpret_cast<void *>(objects + 8), &sampler_word, 8);

  g_sampler_gate = true;
  std::thread drawer([&] { draw_arrays(4, 0, 3); });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!g_sampler_held && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(g_sampler_held.load()) << "the draw made no sampler";
  std::atomic<bool> registered{false};
  std::thread registrar([&] {
    guest_context c{};
    c.x[0] = objects;
    c.x[1] = 0;
    c.x[2] = objects + 8;
    hle_nvnSamplerPoolRegisterSampler(&c);
    registered = true;
  });
  // The registration may wait for the draw; give it time to run if it does not.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  g_sampler_gate = false;
  drawer.join();
  registrar.join();
  EXPECT_TRUE(registered.load());
  EXPECT_EQ(pools.samplers[0].state.lod_bias, 2.5f + round);
  EXPECT_EQ(pools.samplers[0].sampler, VK_NULL_HANDLE) << "the slot kept the sampler made for the state it replaced";
  draw_arrays(4, 0, 3);
  sampler_slot fresh{replacement.state, VK_NULL_HANDLE, VK_NULL_HANDLE};
  EXPECT_EQ(pools.samplers[0].sampler, vk_sampler(&fresh)) << "the next draw makes the new state's sampler";
  st.texture_pool = nullptr;
  st.sampler_pool = nullptr;
  renderer_flush();
}

// A stencil clear with a partial write mask draws with a clear pipeline and
// keeps the bits outside the mask; a whole-mask clear is an attachment clear.
// The clear pipeline, once made, is kept for the process: the case counts
// its making, so it runs in a process of its own.
TEST_F(Draw, APartialStencilMaskKeepsTheOtherBits) {
  testsupport::in_own_process([this] {
    desc dd = target_desc();
    dd.format = 53;  // depth 24, stencil 8
    tex_ptr depth = make_tex(dd);
    st.depth = depth.get();
    st.targets_changed = 1;
    const uint64_t pipes = stat_clear_pipelines;
    clear(-1, 0, nullptr, 0, true, 1.0f, true, 0xFF, 0xFF);
    EXPECT_EQ(stat_clear_pipelines, pipes) << "a whole-mask stencil clear is an attachment clear";
    clear(-1, 0, nullptr, 0, false, 0.0f, true, 0x00, 0x0F);
    EXPECT_EQ(stat_clear_pipelines, pipes + 1) << "a partial mask draws";
    vk_end_pass();
    vk_texture *b = tex_backend(depth.get());
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(b->aspect & VK_IMAGE_ASPECT_STENCIL_BIT);
    const std::vector<uint8_t> s = read_level(b, VK_IMAGE_ASPECT_STENCIL_BIT, 0, 0, 1);
    ASSERT_EQ(s.size(), size_t(W) * H);
    EXPECT_EQ(s[0], 0xF0);
    EXPECT_EQ(s[size_t(H / 2) * W + W / 2], 0xF0);
    st.depth = nullptr;
    st.targets_changed = 1;
    renderer_flush();
  });
}

// A vertex stream bound without a size is read only up to the end of the
// memory pool that holds it; what lies beyond reads as zero. Here the second
// triangle's vertices lie past the pool's end: read, they would cover the
// right half in red. The second case first leaves vertices of its own in the
// transient ring, where the stream's copy and what follows it go next: past
// the copy's end the draw must read zeros, not those.
class PoolStream : public Draw {
 protected:
  void draw_and_check() {
    use_program(vs_code(), fs_varying_code());
    const uint64_t base = guest_alloc(0x10000);
    const uint64_t pool_size = 4096;
    uint64_t pool_object[1] = {};
    uint8_t builder[32] = {};
    memcpy(builder + 16, &base, 8);
    memcpy(builder + 24, &pool_size, 8);
    guest_context c{};
    const uint64_t objects = guest_alloc(64);
    memcpy(reinterpret_cast<void *>(objects), pool_object, 8);
    memcpy(reinterpret_cast<void *>(objects + 16), builder, 32);
    c.x[0] = objects;
    c.x[1] = objects + 16;
    hle_nvnMemoryPoolInitialize(&c);
    ASSERT_EQ(c.x[0], 1u);
    const vertex in_pool[3] = {{-1, -1, 0, 1, 0, 1}, {0, -1, 0, 1, 0, 1}, {-1, 1, 0, 1, 0, 1}};
    const vertex past[3] = {{0, -1, 1, 0, 0, 1}, {1, -1, 1, 0, 0, 1}, {1, 1, 1, 0, 0, 1}};
    const uint64_t first = base + pool_size - sizeof in_pool;
    memcpy(reinterpret_cast<void *>(first), in_pool, sizeof in_pool);
    memcpy(reinterpret_cast<void *>(base + pool_size), past, sizeof past);
    st.vertex_buffers[0] = {first, 0};
    clear_to(GREY);
    const uint64_t drawn = stat_draws;
    draw_arrays(4, 0, 6);
    EXPECT_EQ(stat_draws, drawn + 1);
    const std::vector<uint8_t> p = pixels();
    EXPECT_EQ(at(p, 3, 3), GREEN) << "the triangle inside the pool is drawn";
    for (uint32_t y = 0; y < H; y += 4)
      for (uint32_t x = 17; x < W; x += 4)
        ASSERT_EQ(at(p, x, y), GREY) << "the vertices past the pool's end read as zero, at " << x << "," << y;
  }
};

TEST_F(PoolStream, AStreamWithoutASizeStopsAtItsPoolsEnd) { draw_and_check(); }

TEST_F(PoolStream, PastThePoolsEndTheDrawReadsZerosNotWhatTheRingHeld) {
  // The indexed draw's copies are what the ring holds where the next
  // frame's copies go.
  base_vertex_draw();
  vk_end_pass();
  renderer_flush();
  st_defaults();
  SetUp();
  draw_and_check();
}

// A draw without a program, and a line loop, are skipped with their reasons.
TEST_F(Draw, UndrawableDrawsAreSkippedWithTheirReason) {
  cmd_record r{};
  r.op = CMD_DRAW_ARRAYS;
  r.a1 = 4;
  r.a3 = 3;
  uint64_t skipped = stat_skipped;
  draw(&r, false);
  EXPECT_EQ(stat_skipped, skipped + 1) << "no program";
  use_program(vs_code(), fs_varying_code());
  vertices({{-1, -1, 0, 0, 0, 0}, {3, -1, 0, 0, 0, 0}, {-1, 3, 0, 0, 0, 0}});
  draw_arrays(4, 0, 3);  // the program and its pipeline are made
  skipped = stat_skipped;
  const uint64_t drawn = stat_draws;
  for (uint64_t mode : {2, 8, 10}) {
    r.a1 = mode;
    draw(&r, false);
  }
  EXPECT_EQ(stat_skipped, skipped + 3) << "line loops, quad strips and unknown modes";
  EXPECT_EQ(stat_draws, drawn);
}

// The game loads another fragment program at the address of one already
// drawn with: the next draw translates the new code and shows its colour,
// not the old translation's. Both stages carry a constant-data offset, as
// the game's programs do, so their code has a fingerprint (its size and
// sampled words; the green program also clears r4, so its size differs).
TEST_F(Draw, CodeLoadedAgainAtAProgramsAddressIsTranslatedAgain) {
  auto fs_colour = [](uint32_t rgba_bytes, bool longer) {
    mx_program p;
    for (unsigned c = 0; c < 4; c++) {
      const float f = float((rgba_bytes >> (8 * c)) & 0xFF) / 255.0f;
      uint32_t bits;
      memcpy(&bits, &f, 4);
      p.add(mxa::mov32i(c, bits));
    }
    if (longer) p.add(mxa::mov32i(4, 0)).add(mxa::mov32i(5, 0)).add(mxa::mov32i(6, 0));
    p.add(mxa::self_branch());
    return io_code(MAXWELL_STAGE_FS, p.words(), {{120, 0xF}});
  };
  const std::vector<uint8_t> vs = vs_code(), red = fs_colour(RED, false), green = fs_colour(GREEN, true);
  ASSERT_LT(red.size(), green.size());
  use_program(vs, green);  // the address has room for the longer program
  auto load = [&](const std::vector<uint8_t> &fs) {
    memcpy(reinterpret_cast<void *>(program_.stages[1].code), fs.data(), fs.size());
    program_.stages[0].const_offset = uint32_t(vs.size());
    program_.stages[1].const_offset = uint32_t(fs.size());
  };
  load(red);
  vertices({{-1, -1, 0, 0, 0, 0}, {3, -1, 0, 0, 0, 0}, {-1, 3, 0, 0, 0, 0}});
  clear_to(GREY);
  draw_arrays(4, 0, 3);
  draw_arrays(4, 0, 3);  // found again: the fingerprint holds
  EXPECT_EQ(at(pixels(), 10, 10), RED);
  load(green);
  draw_arrays(4, 0, 3);
  EXPECT_EQ(at(pixels(), 10, 10), GREEN) << "the new code is drawn";
  draw_arrays(4, 0, 3);  // the new translation is kept
  EXPECT_EQ(at(pixels(), 20, 20), GREEN);
  // The first program's code back again: translated once more.
  load(red);
  draw_arrays(4, 0, 3);
  EXPECT_EQ(at(pixels(), 10, 10), RED);
}

// With CORVHOST_VK_PROF the statistics line's profile figures come from the
// work they name: each interval's draw steps, constant blocks, sets, texture
// checks, views, pass ends and submissions are counted where that work
// happens, and an interval without the work reads zero.
TEST_F(Draw, TheProfileFiguresMoveWithTheirWork) {
  ASSERT_NE(getenv("CORVHOST_VK_PROF"), nullptr);
  constexpr int kDraws = 200;
  use_program(vs_code(), fs_uniform_code());
  vertices({{-1, -1, 0, 0, 0, 0}, {3, -1, 0, 0, 0, 0}, {-1, 3, 0, 0, 0, 0}});
  const float colour[4] = {0, 0, 1, 1};
  const uint64_t u = guest_alloc(256);
  memcpy(reinterpret_cast<void *>(u), colour, sizeof colour);
  st.uniform[1][0] = {u, 256};
  draw_arrays(4, 0, 3);  // the program and pipeline are made
  renderer_flush();
  renderer_stats();  // the interval starts here
  rec_stats r{};
  rec_stats_take(&r);

  auto take = [] {
    vk_exec_stats e{};
    vk_exec_stats_take(&e);
    return e;
  };
  auto times = [](const vk_exec_stats &e) {
    return std::vector<double>{e.draw_ms, e.pre_ms, e.key_ms, e.dyn_ms, e.sets_ms, e.tex_ms, e.upload_ms, e.vtx_ms};
  };
  {
    SCOPED_TRACE("an interval without work");
    const vk_exec_stats e = take();
    for (double t : times(e)) EXPECT_EQ(t, 0);
    EXPECT_EQ(e.cbuf_copied + e.cbuf_reused + e.sets_written + e.sets_reused, 0u);
    EXPECT_EQ(e.tex_checks + e.views_created + e.tex_unwritten, 0u);
    EXPECT_EQ(e.pass_end_sites, 0);
    rec_stats_take(&r);
    EXPECT_EQ(r.submit_ns, 0u);
  }
  {
    SCOPED_TRACE("draws of one program in one pass, submitted");
    for (int i = 0; i < kDraws; i++) draw_arrays(4, 0, 3);
    renderer_flush();
    const vk_exec_stats e = take();
    EXPECT_GT(e.draw_ms, 0);
    for (double t : {e.pre_ms, e.key_ms, e.dyn_ms, e.sets_ms, e.tex_ms, e.vtx_ms}) EXPECT_GT(t, 0);
    EXPECT_EQ(e.upload_ms, 0) << "no texture was checked";
    EXPECT_LE(e.pre_ms + e.key_ms + e.dyn_ms + e.sets_ms + e.tex_ms + e.vtx_ms, e.draw_ms)
        << "the steps lie inside the draws";
    EXPECT_EQ(e.cbuf_copied, 1u) << "the uniform range, copied by the first draw of the submission";
    EXPECT_EQ(e.cbuf_reused, uint64_t(kDraws - 1));
    EXPECT_EQ(e.sets_written, 2u) << "sets 0 and 1 of the first draw";
    EXPECT_EQ(e.sets_reused, 2u * (kDraws - 1));
    EXPECT_EQ(e.tex_checks, 0u);
    ASSERT_EQ(e.pass_end_sites, 1);
    EXPECT_EQ(e.pass_end_site[0], 0u) << "ended by the submission";
    EXPECT_EQ(e.pass_end_count[0], 1u);
    rec_stats_take(&r);
    EXPECT_GT(r.submit_ns, 0u);
  }
  {
    SCOPED_TRACE("draws that sample a new texture from game memory");
    use_program(vs_code(), fs_texture_code());
    const uint32_t texels[4] = {RED, GREEN, RED, GREEN};
    tex_ptr tex = texture_2x2(texels);
    bound_pools<2> pools({nullptr, tex.get()});
    st.textures[1][0] = 1;
    draw_arrays(4, 0, 3);  // the program and pipeline are made
    renderer_flush();
    take();
    tex_ptr fresh = texture_2x2(texels);
    pools.slots[1].texture = fresh.get();
    for (int i = 0; i < kDraws; i++) draw_arrays(4, 0, 3);
    renderer_flush();
    const vk_exec_stats e = take();
    EXPECT_GT(e.upload_ms, 0);
    EXPECT_LE(e.upload_ms, e.tex_ms) << "the upload is part of the texture facts";
    EXPECT_EQ(e.tex_checks, 1u) << "once in the frame";
    EXPECT_EQ(e.tex_full, 1u) << "a first check hashes it whole";
    EXPECT_EQ(e.tex_full_mb * 1048576.0, double(tegra_total_size(&fresh->layout))) << "its storage's bytes";
    EXPECT_EQ(e.views_created, 1u);
    EXPECT_EQ(at(pixels(), 4, 10), RED);
    st.texture_pool = nullptr;
    st.sampler_pool = nullptr;
    st.textures[1][0] = 0;
    renderer_flush();
  }
  {
    SCOPED_TRACE("the line prints a site's pass ends once more than 20");
    use_program(vs_code(), fs_uniform_code());
    renderer_stats();
    for (int i = 0; i < 21; i++) {
      draw_arrays(4, 0, 3);
      renderer_submit();
    }
    const std::string text = renderer_stats();
    EXPECT_NE(text.find(" | pass ends: 0:21 | "), std::string::npos) << text;
    const std::string next = renderer_stats();
    EXPECT_NE(next.find(" draw 0 (pre 0 key 0 dyn 0 sets 0 tex 0 (upload 0) vtx 0) submit 0 ms"), std::string::npos)
        << next;
    EXPECT_NE(next.find(" | pass ends: | "), std::string::npos) << next;
    EXPECT_NE(next.find(": 0 reused 0 copied"), std::string::npos) << next;
  }
  renderer_flush();
}

// Draws in one pass that keep their program, pipeline and fixed-function
// state take the last draw's lookups and recorded states; one thing changed
// between two such draws must still reach the second. Each draw fills one of
// four 8-pixel columns of the target (its own vertices, its own colour);
// between the second and the third draw one state changes (or another path
// records into the pass), and the target is read once after all four: every
// column shows what its draw did.
TEST_F(Draw, ADrawInAPassTakesTheOneStateThatChangedSinceTheLastDraw) {
  use_program(vs_code(), fs_varying_code());
  const uint32_t colours[4] = {RED, GREEN, BLUE, 0xFF00FFFFu};
  auto column = [&](int k) {
    const float x0 = -1 + 0.5f * float(k), x1 = x0 + 0.5f;
    const uint32_t c = colours[k];
    const float r = float(c & 0xFF) / 255, g = float(c >> 8 & 0xFF) / 255, b = float(c >> 16 & 0xFF) / 255;
    vertices({{x0, -1, r, g, b, 1}, {x1, -1, r, g, b, 1}, {x0, 1, r, g, b, 1},
              {x1, -1, r, g, b, 1}, {x1, 1, r, g, b, 1}, {x0, 1, r, g, b, 1}});
    draw_arrays(4, 0, 6);
  };
  const st_viewport full_vp{0, 0, float(W), float(H)};
  const st_scissor full_sc{0, 0, int32_t(W), int32_t(H)};
  struct row {
    const char *name;
    std::function<void()> change;             // between the second and third draw
    std::function<void()> back;               // before the fourth
    uint32_t want[4];                         // each column after the four draws
    bool either_of_two_and_three = false;     // exactly one of columns 2 and 3 is grey
  } rows[] = {
      {"channel mask 0", [] { st.channel_mask = 0; }, [] { st.channel_mask = 0xFFFFFFFFu; },
       {RED, GREEN, GREY, 0xFF00FFFFu}},
      {"viewport moved by a column", [] { st.viewports[0] = {8, 0, float(W), float(H)}; },
       [] { st.viewports[0] = {0, 0, float(W), float(H)}; }, {RED, GREEN, GREY, 0xFF00FFFFu}},
      // The last quarter of the rows: with y flipped, only the height of the
      // Vulkan viewport differs from the full one, and the column's quad
      // misses the row read.
      {"viewport of the last quarter", [] { st.viewports[0] = {0, float(H) * 3 / 4, float(W), float(H) / 4}; },
       [] { st.viewports[0] = {0, 0, float(W), float(H)}; }, {RED, GREEN, GREY, 0xFF00FFFFu}},
      {"scissor left of column 2", [] { st.scissors[0] = {0, 0, 16, int32_t(H)}; },
       [&] { st.scissors[0] = full_sc; }, {RED, GREEN, GREY, 0xFF00FFFFu}},
      {"cull front, then back", [] { st.polygon[0] = 1; }, [] { st.polygon[0] = 2; }, {RED, GREEN, 0, 0}, true},
      {"a masked clear of column 3 between them, its state put back",
       [&] {
         st.scissors[0] = {24, 0, 8, int32_t(H)};
         const float c[4] = {0, 0, 0, 1};
         clear(0, 0, c, 0x8, false, 0, false, 0, 0);  // alpha only: drawn with the clear pipeline
         st.scissors[0] = full_sc;
       },
       [] {}, {RED, GREEN, BLUE, 0xFF00FFFFu}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    st.viewports[0] = full_vp;
    st.scissors[0] = full_sc;
    st.channel_mask = 0xFFFFFFFFu;
    st.polygon[0] = 0;
    clear_to(GREY);
    column(0);
    column(1);
    r.change();
    column(2);
    r.back();
    column(3);
    st.polygon[0] = 0;
    const std::vector<uint8_t> p = pixels();
    const uint32_t got[4] = {at(p, 4, 16), at(p, 12, 16), at(p, 20, 16), at(p, 28, 16)};
    EXPECT_EQ(got[0], r.want[0]);
    EXPECT_EQ(got[1], r.want[1]);
    if (r.either_of_two_and_three) {
      EXPECT_TRUE((got[2] == GREY) != (got[3] == GREY))
          << "one cull mode culls the quads, the other keeps them: " << std::hex << got[2] << " " << got[3];
      EXPECT_TRUE(got[2] == GREY || got[2] == BLUE) << std::hex << got[2];
      EXPECT_TRUE(got[3] == GREY || got[3] == 0xFF00FFFFu) << std::hex << got[3];
    } else {
      EXPECT_EQ(got[2], r.want[2]);
      EXPECT_EQ(got[3], r.want[3]);
    }
  }
}

// Draws of one program in one submission find their sets again from what
// the bindings were made of; each draw whose bindings moved must still bind
// its own: a uniform range elsewhere, a texture of another pool slot, other
// storage bindings in the driver buffer. Four draws fill four 8-pixel
// columns with the same vertices moved across; the target is read after
// all four.
TEST_F(Draw, EachDrawOfASubmissionBindsItsOwnRangesTexturesAndStorage) {
  auto colour_of = [](uint32_t c) {
    return std::vector<float>{float(c & 0xFF) / 255, float(c >> 8 & 0xFF) / 255, float(c >> 16 & 0xFF) / 255,
                              float(c >> 24) / 255};
  };
  auto column = [&](int k) {
    const float x0 = -1 + 0.5f * float(k), x1 = x0 + 0.5f;
    // uv (attribute 1 .xy) inside the texture's one texel row.
    vertices({{x0, -1, 0.25f, 0.25f, 0, 0}, {x1, -1, 0.25f, 0.25f, 0, 0}, {x0, 1, 0.25f, 0.25f, 0, 0},
              {x1, -1, 0.25f, 0.25f, 0, 0}, {x1, 1, 0.25f, 0.25f, 0, 0}, {x0, 1, 0.25f, 0.25f, 0, 0}});
    draw_arrays(4, 0, 6);
  };
  auto columns = [&]() {
    const std::vector<uint8_t> p = pixels();
    return std::vector<uint32_t>{at(p, 4, 16), at(p, 12, 16), at(p, 20, 16), at(p, 28, 16)};
  };
  {
    SCOPED_TRACE("a uniform range for each draw");
    use_program(vs_code(), fs_uniform_code());
    const uint32_t want[4] = {RED, GREEN, BLUE, RED};
    uint64_t ranges[3];
    for (int i = 0; i < 3; i++) {
      ranges[i] = guest_alloc(256);
      const std::vector<float> c = colour_of(want[i]);
      memcpy(reinterpret_cast<void *>(ranges[i]), c.data(), 16);
    }
    clear_to(GREY);
    for (int k = 0; k < 4; k++) {
      st.uniform[1][0] = {ranges[k % 3], 256};
      column(k);
    }
    EXPECT_EQ(columns(), std::vector<uint32_t>(want, want + 4));
    st.uniform[1][0] = {};
  }
  {
    SCOPED_TRACE("a texture of another pool slot for the third draw");
    use_program(vs_code(), fs_texture_code());
    const uint32_t red[4] = {RED, RED, RED, RED}, green[4] = {GREEN, GREEN, GREEN, GREEN};
    tex_ptr a = texture_2x2(red), b = texture_2x2(green);
    bound_pools<3> pools({nullptr, a.get(), b.get()});
    clear_to(GREY);
    const uint64_t handles[4] = {1, 1, 2, 1};
    for (int k = 0; k < 4; k++) {
      st.textures[1][0] = handles[k];
      column(k);
    }
    EXPECT_EQ(columns(), std::vector<uint32_t>({RED, RED, GREEN, RED}));
    st.texture_pool = nullptr;
    st.sampler_pool = nullptr;
    st.textures[1][0] = 0;
  }
  {
    SCOPED_TRACE("other storage bindings for the third draw");
    use_program(vs_code(), fs_driver_code());
    // Words that read as floats: (1, 0, 0.5, 0) and (0.5, 0, 1, 0).
    const st_range one{0x3f800000ull, 0x3f000000ull}, other{0x3f000000ull, 0x3f800000ull};
    clear_to(GREY);
    const st_range bound[4] = {one, one, other, one};
    for (int k = 0; k < 4; k++) {
      st.storage[1][0] = bound[k];
      column(k);
    }
    EXPECT_EQ(columns(), std::vector<uint32_t>({0x008000FFu, 0x008000FFu, 0x00FF0080u, 0x008000FFu}));
    st.storage[1][0] = {};
  }
}

}  // namespace
