// Vertex and index data bound in place and through the vertex cache, on the
// runtime's device (lavapipe, the validation layer with synchronization
// validation failing the test on any message). One process per path, named
// in VELL_VC_PATH: "direct" (the heap imported as one buffer, the cache
// off), "cached" (the cache over that import), "lazy" (the cache over lazily
// imported chunks), "chunk" (lazily imported chunks, the cache off),
// "mirror" (no host import: the guest-memory mirror's slots) and "copied"
// (CORVHOST_VK_COPY_VERTICES). Each draws a mesh from the guest heap and the
// same mesh from guest memory below the heap, which is always copied: the
// images must be equal, before and after the CPU rewrites one vertex. The
// counters say which path served the draws.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/kernel/kernel_objects.h"
#include "nvn/api/nvn_cmd.h"
#include "nvn/api/nvn_program.h"
#include "nvn/api/nvn_texture.h"
#include "nvn/exec/exec_direct.h"
#include "nvn/exec/exec_pass.h"
#include "nvn/exec/exec_draw.h"
#include "nvn/exec/exec_reset.h"
#include "nvn/exec/exec_state.h"
#include "nvn/exec/exec_stats.h"
#include "nvn/interp/interp_frame.h"
#include "nvn/interp/interp_replay.h"
#include "nvn/vulkan/exec/vk_gmem.h"
#include "nvn/vulkan/exec/vk_gmir.h"
#include "nvn/vulkan/exec/vk_pages.h"
#include "nvn/vulkan/exec/vk_vcache.h"
#include "nvn/exec/renderer_stats.h"
#include "nvn/vulkan/submit/vk_submit.h"
#include "nvn/vulkan/textures/vk_textures.h"
#include "platform/plat_mem.h"
#include "runtime/nvn/exec/vk_draw_programs.h"
#include "runtime/nvn/vulkan/textures/vk_upload_fixture.h"

// The upload fixture names the frame its checks see; the runtime's own present
// count is linked here, so the fixture's is a value of its own, not read.
std::atomic<uint64_t> g_fixture_frame{0};
std::atomic<uint64_t> &g_test_frame = g_fixture_frame;

extern "C" void hle_nvnMemoryPoolInitialize(guest_context *ctx);

namespace {

using namespace vkup;

enum path_id { P_DIRECT, P_CACHED, P_LAZY, P_CHUNK, P_MIRROR, P_COPIED };
path_id run_path() {
  const char *v = getenv("VELL_VC_PATH");
  const std::string s = v ? v : "";
  return s == "direct"   ? P_DIRECT
         : s == "cached" ? P_CACHED
         : s == "lazy"   ? P_LAZY
         : s == "chunk"  ? P_CHUNK
         : s == "mirror" ? P_MIRROR
                         : P_COPIED;
}
bool cache_path() { return run_path() == P_CACHED || run_path() == P_LAZY; }

// 16:9, so that the target follows the render scale.
constexpr uint32_t W = 64, H = 36;
constexpr uint64_t kHeap = 512ull << 20;
// Guest memory below the heap: never bound in place.
constexpr uint64_t kLow = 0x7200000000ull;
uint64_t g_low_next = kLow;
uint64_t low_alloc(uint64_t bytes) {
  const uint64_t at = g_low_next;
  g_low_next = (at + bytes + 0xFFFF) & ~uint64_t{0xFFFF};
  return at;
}

struct vertex {
  float x, y;
  float r, g, b, a;
};

// A 2x2 grid of quads, each its own colour, drawn from 16-bit indices.
struct mesh {
  std::vector<vertex> v;
  std::vector<uint16_t> idx;
};
mesh grid_mesh() {
  mesh m;
  const float colours[4][4] = {{1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 1, 1}, {1, 1, 0, 1}};
  for (int q = 0; q < 4; q++) {
    const float x0 = q % 2 ? 0.0f : -1.0f, y0 = q / 2 ? 0.0f : -1.0f;
    const float *c = colours[q];
    const uint16_t base = uint16_t(m.v.size());
    m.v.push_back({x0, y0, c[0], c[1], c[2], c[3]});
    m.v.push_back({x0 + 1, y0, c[0], c[1], c[2], c[3]});
    m.v.push_back({x0, y0 + 1, c[0], c[1], c[2], c[3]});
    m.v.push_back({x0 + 1, y0 + 1, c[0], c[1], c[2], c[3]});
    for (uint16_t i : {0, 1, 2, 2, 1, 3}) m.idx.push_back(uint16_t(base + i));
  }
  return m;
}

// Where a mesh lives in guest memory.
struct placed {
  uint64_t vertices = 0, indices = 0;
  uint64_t vbytes = 0, ibytes = 0;
  uint32_t count = 0;
};
placed place(const mesh &m, uint64_t vertices, uint64_t indices) {
  placed p;
  p.vertices = vertices;
  p.indices = indices;
  p.vbytes = m.v.size() * sizeof(vertex);
  p.ibytes = m.idx.size() * 2;
  p.count = uint32_t(m.idx.size());
  memcpy(reinterpret_cast<void *>(vertices), m.v.data(), p.vbytes);
  memcpy(reinterpret_cast<void *>(indices), m.idx.data(), p.ibytes);
  return p;
}

// What the paths copied and bound so far.
struct geo {
  uint64_t draw_copied, cache_copied, in_place, from_cache, cache_hits, mirror_up;
};
geo geo_now() {
  const gd_totals d = gd_totals_now();
  const vc_totals c = vc_totals_now();
  return {d.copied[0] + d.copied[1], c.copied,  d.in_place[0] + d.in_place[1], d.from_cache[0] + d.from_cache[1],
          c.hits,                    gmir_upload_bytes};
}
geo operator-(const geo &a, const geo &b) {
  return {a.draw_copied - b.draw_copied, a.cache_copied - b.cache_copied, a.in_place - b.in_place,
          a.from_cache - b.from_cache,   a.cache_hits - b.cache_hits,     a.mirror_up - b.mirror_up};
}
// Paths that bind the heap's ranges in place without the cache.
bool uncached_in_place() { return run_path() == P_DIRECT || run_path() == P_CHUNK || run_path() == P_MIRROR; }

class Cache : public testing::Test {
 protected:
  void SetUp() override {
    tex_device &d = tex_dev();
    ASSERT_TRUE(d.ok) << d.error << "\n" << d.log;
    ASSERT_TRUE(g_guest_reserved);
    if (d.vk.tolerated.empty())
      d.vk.tolerated.push_back("Decoration not allowed on struct members: SpvDecorationInvariant");
    ASSERT_TRUE(kernel_set_heap_size(kHeap));
    st_defaults();
    use_target(1);
    st.attribs[0] = 22u | (0u << 8) | (0u << 13);
    st.attribs[1] = 46u | (0u << 8) | (8u << 13);
    st.attrib_count = 2;
    st.streams[0][0] = sizeof(vertex);
    st.stream_count = 1;
    use_program();
  }
  void TearDown() override {
    vk_end_pass();
    renderer_flush();
    st_defaults();
    target_.reset();
    renderer_set_scale(1, 1);
    renderer_set_alloc_scale(1, 1);
  }
  void use_target(float scale) {
    renderer_set_scale(scale, scale);
    renderer_set_alloc_scale(scale, scale);
    desc dd{};
    dd.width = W;
    dd.height = H;
    dd.flags = NVN_TEXTURE_FLAG_RENDER_TARGET;
    target_ = make_tex(dd);
    st.colour[0] = target_.get();
    st.colour_count = 1;
    st.targets_changed = 1;
    st.viewports[0] = {0, 0, float(W), float(H)};
  }
  void use_program() {
    const std::vector<uint8_t> vs = drawprog::vs_code(), fs = drawprog::fs_varying_code();
    static uint64_t v = 0, f = 0;
    if (!v) {
      v = guest_alloc(vs.size());
      f = guest_alloc(fs.size());
      memcpy(reinterpret_cast<void *>(v), vs.data(), vs.size());
      memcpy(reinterpret_cast<void *>(f), fs.data(), fs.size());
    }
    program_ = program_host{};
    program_.stages[0] = {0, v, 0, 0, 0};
    program_.stages[1] = {1, f, 0, 0, 0};
    program_.stage_mask = 3;
    st.program = &program_;
  }
  // The target cleared to grey, where nothing is drawn.
  void clear_grey() {
    const float grey[4] = {0.25f, 0.25f, 0.25f, 1};
    clear(0, 0, grey, 0xF, false, 0, false, 0, 0);
  }
  // One frame: a clear and the mesh, submitted and waited for; its pixels.
  std::vector<uint8_t> frame(const placed &p) {
    clear_grey();
    draw_mesh(p);
    return read_target();
  }
  // The mesh drawn once (waiting while its pipeline is built).
  void draw_mesh(const placed &p) {
    st.vertex_buffers[0] = {p.vertices, p.vbytes};
    cmd_record r{};
    r.op = CMD_DRAW_ELEMENTS;
    r.a1 = 4;
    r.a2 = 1;
    r.a3 = p.count;
    r.a4 = p.indices;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      const uint64_t drawn = stat_draws, building = cum_build_skips;
      draw(&r, true);
      if (stat_draws != drawn) break;
      EXPECT_NE(cum_build_skips, building) << "the draw was skipped";
      if (cum_build_skips == building || std::chrono::steady_clock::now() > until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // The target's pixels once the frame is submitted and done.
  std::vector<uint8_t> read_target() {
    vk_end_pass();
    vk_texture *b = tex_backend(target_.get());
    EXPECT_NE(b, nullptr);
    if (!b) return {};
    std::vector<uint8_t> px = read_level(b, VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 4);
    renderer_flush();
    return px;
  }
  placed heap_mesh(const mesh &m) {
    const placed p = place(m, guest_alloc(m.v.size() * sizeof(vertex)), guest_alloc(m.idx.size() * 2));
    if (run_path() == P_MIRROR) mirror_slots({{p.vertices, p.vbytes}, {p.indices, p.ibytes}});
    return p;
  }
  // The mirror binds only ranges its slots hold: the slots a dispatch that
  // stores to these ranges gets (as a compute pass that rewrites a mesh).
  void mirror_slots(const std::vector<st_range> &ranges) {
    for (size_t i = 0; i < ranges.size(); i++) st.storage[NVN_STAGE_COMPUTE][i] = ranges[i];
    uint32_t tab[68];
    VkCommandBuffer cmd = vk_cmd();
    gmir_table(NVN_STAGE_COMPUTE, st.storage[NVN_STAGE_COMPUTE], st.uniform[NVN_STAGE_COMPUTE], true, cmd,
               tab);
    EXPECT_GE(tab[64], 1u);
    gmir_after_dispatch(cmd);
    for (size_t i = 0; i < ranges.size(); i++) st.storage[NVN_STAGE_COMPUTE][i] = {};
    renderer_flush();
  }
  placed low_mesh(const mesh &m) { return place(m, low_alloc(m.v.size() * sizeof(vertex)), low_alloc(m.idx.size() * 2)); }

  tex_ptr target_;
  program_host program_{};
};

uint32_t pixel(const std::vector<uint8_t> &p, uint32_t x, uint32_t y, uint32_t width) {
  uint32_t v = 0;
  if ((size_t(y) * width + x) * 4 + 4 <= p.size()) memcpy(&v, &p[(size_t(y) * width + x) * 4], 4);
  return v;
}

constexpr uint32_t RED = 0xFF0000FFu, GREEN = 0xFF00FF00u;

// The served path draws what a copy draws, at render scale 1 and 2, and a
// CPU rewrite of one vertex between two frames shows in the next frame.
TEST_F(Cache, EachPathDrawsWhatACopyDrawsAndShowsACpuRewriteNextFrame) {
  for (const float scale : {1.0f, 2.0f}) {
    SCOPED_TRACE(scale == 1 ? "render scale 1" : "render scale 2");
    use_target(scale);
    const uint32_t iw = uint32_t(W * scale), ih = uint32_t(H * scale);
    const mesh m = grid_mesh();
    const placed low = low_mesh(m), heap = heap_mesh(m);
    const std::vector<uint8_t> want = frame(low);
    ASSERT_EQ(want.size(), size_t(iw) * ih * 4);
    EXPECT_EQ(pixel(want, iw / 4, ih / 4, iw), RED);
    EXPECT_EQ(pixel(want, 3 * iw / 4, ih / 4, iw), GREEN);

    const geo before = geo_now();
    const std::vector<uint8_t> got = frame(heap);
    const geo used = geo_now() - before;
    EXPECT_EQ(got, want) << "the heap's mesh draws what its copy draws";
    switch (run_path()) {
      case P_DIRECT:
      case P_CHUNK:
      case P_MIRROR:
        EXPECT_EQ(used.in_place, 2u);
        EXPECT_EQ(used.from_cache, 0u);
        EXPECT_EQ(used.draw_copied, 0u);
        EXPECT_EQ(used.mirror_up, 0u) << "nothing changed since the slots were made";
        break;
      case P_CACHED:
      case P_LAZY:
        EXPECT_EQ(used.from_cache, 2u);
        EXPECT_EQ(used.draw_copied, 0u);
        EXPECT_GT(used.cache_copied, 0u);
        break;
      case P_COPIED:
        EXPECT_EQ(used.in_place, 0u);
        EXPECT_GE(used.draw_copied, heap.ibytes + heap.vbytes);
        break;
    }

    // The top-left quad's last vertex turns white, in both copies.
    for (const placed *p : {&low, &heap}) {
      vertex *v = reinterpret_cast<vertex *>(p->vertices);
      v[3].r = v[3].g = v[3].b = 1;
    }
    const std::vector<uint8_t> want2 = frame(low);
    const geo before2 = geo_now();
    const std::vector<uint8_t> got2 = frame(heap);
    const geo used2 = geo_now() - before2;
    EXPECT_NE(want2, want) << "the rewrite changes the image";
    EXPECT_EQ(got2, want2) << "the rewritten vertex shows in the next frame";
    // The corner was red: its green and blue words change, its red one not.
    if (run_path() == P_MIRROR) EXPECT_EQ(used2.mirror_up, 8u) << "only the changed words go up";
    // Next to the rewritten corner (the centre of the target) the quad is
    // almost white.
    const uint32_t c = pixel(got2, iw / 2 - 1, ih / 2 - 1, iw);
    EXPECT_GT(c & 0xFF, 0xE0u);
    EXPECT_GT((c >> 8) & 0xFF, 0xE0u);

    // And an index rewrite: the top-left quad draws the top-right one's
    // vertices (green at both places).
    for (const placed *p : {&low, &heap}) {
      uint16_t *ix = reinterpret_cast<uint16_t *>(p->indices);
      for (int i = 0; i < 6; i++) ix[i] = uint16_t(ix[6 + i]);
    }
    const std::vector<uint8_t> want3 = frame(low);
    const geo before3 = geo_now();
    const std::vector<uint8_t> got3 = frame(heap);
    const geo used3 = geo_now() - before3;
    EXPECT_EQ(pixel(want3, iw / 4, ih / 4, iw), 0xFF404040u) << "nothing is drawn at the top left any more";
    EXPECT_EQ(got3, want3) << "the rewritten indices show in the next frame";
    if (run_path() == P_MIRROR) EXPECT_EQ(used3.mirror_up, 12u) << "the six rewritten indices go up";
  }
}

// Two draws where exactly one input of the second changed: the second draws
// its own input, as its copy from below the heap draws it, whatever the path
// remembered of the first draw's ranges. Within one submission the ranges'
// answers may be kept, so each row changes what such a kept answer must
// follow: another vertex or index address, a larger size of the same
// vertices (their second page belongs to another cache range), the cache
// switched off, the vertices' pages marked as the GPU's stores (the cache
// must decline them now), and, across a submission, the same vertices
// rewritten by the CPU.
TEST_F(Cache, TheSecondOfTwoDrawsFollowsTheOneInputThatChanged) {
  enum change { VERTICES, INDICES, SIZE, CACHE_OFF, GPU_STORE, CONTENTS };
  const struct row {
    const char *name;
    change what;
  } rows[] = {{"another vertex buffer", VERTICES},
              {"another index buffer", INDICES},
              {"the vertices' size grown over a page", SIZE},
              {"the cache turned off", CACHE_OFF},
              {"the vertices stored to by the GPU", GPU_STORE},
              {"the vertices rewritten after a submission", CONTENTS}};
  const mesh m = grid_mesh();
  // The colours moved round by one quad; and the top left quad drawn with
  // the top right one's vertices (nothing drawn at the top left).
  mesh turned = m;
  for (size_t i = 0; i < turned.v.size(); i++) {
    const vertex &from = m.v[(i + 4) % m.v.size()];
    turned.v[i].r = from.r, turned.v[i].g = from.g, turned.v[i].b = from.b;
  }
  mesh moved = m;
  for (int i = 0; i < 6; i++) moved.idx[size_t(i)] = m.idx[size_t(6 + i)];
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // The first draw's mesh; its vertices end 192 bytes into their second
    // page, so that the first draw's size of 192 bytes stays in one page.
    const uint64_t vbytes = m.v.size() * sizeof(vertex);
    const uint64_t at = guest_alloc(2 * 4096) + 4096 - vbytes / 2;
    placed first = place(m, at, guest_alloc(m.idx.size() * 2));
    placed second = first;
    const mesh *drawn_first = &m, *drawn = &m;
    switch (r.what) {
      case VERTICES:
        second.vertices = guest_alloc(vbytes);
        memcpy(reinterpret_cast<void *>(second.vertices), turned.v.data(), vbytes);
        drawn = &turned;
        break;
      case INDICES:
        // The first draw leaves the top left quad out, the second draws it.
        memcpy(reinterpret_cast<void *>(first.indices), moved.idx.data(), first.ibytes);
        second.indices = guest_alloc(second.ibytes);
        memcpy(reinterpret_cast<void *>(second.indices), m.idx.data(), second.ibytes);
        drawn_first = &moved;
        break;
      case SIZE:
        first.vbytes = vbytes / 2;
        break;
      case CONTENTS:
        drawn = &turned;
        break;
      case CACHE_OFF:
      case GPU_STORE:
        break;
    }
    if (run_path() == P_MIRROR) {
      mirror_slots({{first.vertices, vbytes}, {first.indices, first.ibytes}});
      mirror_slots({{second.vertices, vbytes}, {second.indices, second.ibytes}});
    }
    // The two draws in one frame; what the second bound is counted.
    geo used{};
    auto two_draws = [&](const placed &one, const placed &two) {
      clear_grey();
      draw_mesh(one);
      if (r.what == CONTENTS) {
        vk_end_pass();
        renderer_flush();
        memcpy(reinterpret_cast<void *>(two.vertices), turned.v.data(), vbytes);
      }
      if (r.what == CACHE_OFF) vc_set_on(false);
      if (r.what == GPU_STORE) {
        st_range stored[ST_STORAGE_SLOTS] = {};
        stored[0] = {two.vertices, vbytes};
        vc_mark_sbufs(stored);
      }
      const geo before = geo_now();
      draw_mesh(two);
      used = geo_now() - before;
      std::vector<uint8_t> px = read_target();
      if (r.what == CACHE_OFF) vc_set_on(true);
      return px;
    };
    // The reference: the same draws of copies below the heap.
    placed low_first = low_mesh(*drawn_first), low_second = low_mesh(*drawn);
    low_first.vbytes = first.vbytes;
    const std::vector<uint8_t> want = two_draws(low_first, low_second);
    EXPECT_EQ(pixel(want, W / 4, H / 4, W), drawn == &turned ? GREEN : RED)
        << "the reference draws the second draw's input";
    // A frame before gives every range its cache entry: the frame tested
    // makes none, as in a steady scene, where answers are kept longest.
    clear_grey();
    draw_mesh(first);
    draw_mesh(second);
    read_target();
    const std::vector<uint8_t> got = two_draws(first, second);
    EXPECT_EQ(got, want);
    const uint64_t cached = r.what == CACHE_OFF ? 0u : r.what == GPU_STORE ? 1u : 2u;
    if (cache_path()) EXPECT_EQ(used.from_cache, cached);
    if (run_path() == P_CACHED) EXPECT_EQ(used.cache_hits, cached);
  }
}

// A static scene: its first frame may copy, the frames after it copy no
// vertex or index byte when the data is bound in place; copied, every frame
// copies it again.
TEST_F(Cache, AStaticSceneCopiesNoGeometryBytesAfterItsFirstFrame) {
  const placed heap = heap_mesh(grid_mesh());
  std::vector<geo> frames;
  for (int f = 0; f < 4; f++) {
    const geo before = geo_now();
    frame(heap);
    frames.push_back(geo_now() - before);
  }
  for (int f = 0; f < 4; f++) {
    SCOPED_TRACE("frame " + std::to_string(f));
    const geo &g = frames[size_t(f)];
    const uint64_t bytes = g.draw_copied + g.cache_copied + g.mirror_up;
    switch (run_path()) {
      case P_DIRECT:
      case P_CHUNK:
      case P_MIRROR:
        EXPECT_EQ(bytes, 0u);
        EXPECT_EQ(g.in_place, 2u);
        break;
      case P_CACHED:
      case P_LAZY:
        if (f == 0)
          EXPECT_EQ(bytes, 2 * 4096u) << "each range's page, once";
        else
          EXPECT_EQ(bytes, 0u);
        EXPECT_EQ(g.from_cache, 2u);
        break;
      case P_COPIED:
        EXPECT_EQ(g.draw_copied, heap.ibytes + heap.vbytes);
        EXPECT_EQ(g.in_place, 0u);
        break;
    }
  }
}

// The statistics line (CORVHOST_VK_PROF) counts the interval's cache hits,
// the ranges bound in place without the cache and the bytes the cache
// copied; the next line starts again from zero.
TEST_F(Cache, TheStatisticsLineCountsCacheHitsAndInPlaceBinds) {
  ASSERT_NE(getenv("CORVHOST_VK_PROF"), nullptr);
  const placed heap = heap_mesh(grid_mesh());
  renderer_stats();
  frame(heap);
  frame(heap);
  if (cache_path()) {
    const uint64_t at = guest_alloc(1ull << 20);
    VkBuffer b = VK_NULL_HANDLE;
    VkDeviceSize off = 0;
    vk_cmd();
    ASSERT_EQ(vcache_lookup(at, 1ull << 20, &b, &off), 1);
    renderer_flush();
  }
  const std::string text = renderer_stats();
  const char *want = cache_path()          ? " | vcache 5 hit 0 in place 1.0 MB copied, "
                     : uncached_in_place() ? " | vcache 0 hit 4 in place 0.0 MB copied, 0 queries "
                                           : " | vcache 0 hit 0 in place 0.0 MB copied, 0 queries ";
  EXPECT_NE(text.find(want), std::string::npos) << text;
  if (cache_path()) EXPECT_EQ(text.find(" MB copied, 0 queries"), std::string::npos) << "the flushes queried" << text;
  const std::string next = renderer_stats();
  EXPECT_NE(next.find(" | vcache 0 hit 0 in place 0.0 MB copied, 0 queries 0.00 ms, 0 pages written"),
            std::string::npos)
      << next;
}

// What the cache copies before a submission: only the pages the CPU wrote.
TEST_F(Cache, ACachedRangeCopiesOnlyThePagesTheCpuWrote) {
  if (!cache_path()) GTEST_SKIP() << "the cache is off on this path";
  constexpr uint64_t kRange = 1ull << 20;
  struct row {
    const char *name;
    std::vector<uint64_t> writes;  // byte offsets written before the second submission
    uint64_t copied;
  } rows[] = {
      {"a range the CPU never touches", {}, 0},
      {"one byte rewritten", {0x54321}, 4096},
      {"the first and the last byte", {0, kRange - 1}, 2 * 4096},
      {"two bytes of one page", {0x2000, 0x2FFF}, 4096},
      {"three adjacent pages", {0x10000, 0x11000, 0x12000}, 3 * 4096},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    const uint64_t at = guest_alloc(kRange);
    VkBuffer b = VK_NULL_HANDLE;
    VkDeviceSize off = 1;
    vk_cmd();
    const uint64_t c0 = vc_totals_now().copied;
    ASSERT_EQ(vcache_lookup(at, kRange, &b, &off), 1);
    EXPECT_EQ(off, 0u);
    renderer_flush();
    EXPECT_EQ(vc_totals_now().copied - c0, kRange) << "the first use copies the whole range";
    for (uint64_t w : r.writes) reinterpret_cast<uint8_t *>(at)[w] ^= 0x5A;
    const uint64_t c1 = vc_totals_now().copied, h1 = vc_totals_now().hits;
    VkBuffer b2 = VK_NULL_HANDLE;
    vk_cmd();
    ASSERT_EQ(vcache_lookup(at, kRange, &b2, &off), 1);
    EXPECT_EQ(b2, b) << "the same copy serves the range";
    renderer_flush();
    EXPECT_EQ(vc_totals_now().copied - c1, r.copied);
    EXPECT_EQ(vc_totals_now().hits - h1, 1u);
  }
}

// A write that another caller of the write watch took away from the
// tracking (the overlap probe, on whichever thread asks first) still
// reaches the cache: the page is handed over and the entry copied again.
TEST_F(Cache, APageTheOverlapProbeReportedIsCopiedAgain) {
  if (!cache_path()) GTEST_SKIP() << "the cache is off on this path";
  constexpr uint64_t kRange = 64ull << 10;
  struct row {
    const char *name;
    bool handed_over;
    uint64_t copied;
  } rows[] = {{"handed over", true, kRange}, {"not handed over: the write is lost", false, 0}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    const uint64_t at = guest_alloc(kRange);
    VkBuffer b = VK_NULL_HANDLE;
    VkDeviceSize off = 0;
    vk_cmd();
    ASSERT_EQ(vcache_lookup(at, kRange, &b, &off), 1);
    renderer_flush();
    reinterpret_cast<uint8_t *>(at)[3 * 4096 + 5] ^= 1;
    std::thread probe([&] {
      uint64_t pages[1] = {};
      uint64_t granularity = 0;
      const int64_t n = plat_written_pages(at + 3 * 4096, 4096, pages, 1, &granularity);
      EXPECT_EQ(n, 1);
      if (r.handed_over && n > 0) vc_mark_written_pages(pages, n);
    });
    probe.join();
    const uint64_t copied = vc_totals_now().copied;
    vk_cmd();
    ASSERT_EQ(vcache_lookup(at, kRange, &b, &off), 1);
    renderer_flush();
    EXPECT_EQ(vc_totals_now().copied - copied, r.copied);
  }
}

// Ranges the cache declines: the caller binds the heap or copies.
TEST_F(Cache, TheCacheDeclinesWhatItMustNotKeep) {
  if (!cache_path()) GTEST_SKIP() << "the cache is off on this path";
  const uint64_t big = guest_alloc(VC_MAX_RANGE + 4096);
  const uint64_t written = guest_alloc(0x4000), beside = guest_alloc(0x4000);
  st.storage[NVN_STAGE_COMPUTE][0] = {written + 0x1000, 0x100};
  vc_mark_sbufs(st.storage[NVN_STAGE_COMPUTE]);
  st.storage[NVN_STAGE_COMPUTE][0] = {};
  struct row {
    const char *name;
    uint64_t address, length;
    int answer;
  } rows[] = {
      {"64 MiB", big, VC_MAX_RANGE, 1},
      {"64 MiB and one byte", big, VC_MAX_RANGE + 1, 0},
      {"nothing", beside, 0, 0},
      {"below the heap", kLow, 256, 0},
      {"a range a compute shader writes", written, 0x4000, 0},
      {"the range beside it", beside, 0x4000, 1},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    VkBuffer b = VK_NULL_HANDLE;
    VkDeviceSize off = 0;
    vk_cmd();
    const uint64_t bypass = vc_totals_now().bypass;
    EXPECT_EQ(vcache_lookup(r.address, r.length, &b, &off), r.answer);
    if (r.address == written) EXPECT_EQ(vc_totals_now().bypass, bypass + 1) << "counted as a GPU-written range";
    renderer_flush();
  }
}

// A draw or dispatch that stores through a storage binding marks its pages;
// the cached ranges then learn from the marks alone whether they hold such
// a page: no write-watch query (a system call that also re-protects the
// game's pages) per cached range after every storing draw.
int g_watch_queries = 0;
int counted_written(uint64_t address, uint64_t length, uint32_t since, uint32_t *out, bool check_gpu) {
  g_watch_queries++;
  return pages_written(address, length, since, out, check_gpu);
}

TEST_F(Cache, AfterAStoringDispatchCachedRangesReadTheGpuMarksWithoutAQuery) {
  if (!cache_path()) GTEST_SKIP() << "the cache is off on this path";
  constexpr int kRanges = 8;
  uint64_t at[kRanges];
  for (uint64_t &a : at) a = guest_alloc(0x4000);
  vk_cmd();
  for (uint64_t a : at) {
    VkBuffer b = VK_NULL_HANDLE;
    VkDeviceSize off = 0;
    ASSERT_EQ(vcache_lookup(a, 0x4000, &b, &off), 1);
  }
  renderer_flush();
  // The dispatch stores into the second range.
  st.storage[NVN_STAGE_COMPUTE][0] = {at[1] + 0x1000, 0x100};
  vc_mark_sbufs(st.storage[NVN_STAGE_COMPUTE]);
  st.storage[NVN_STAGE_COMPUTE][0] = {};
  const vc_page_source saved = vc_pages;
  vc_pages.written = counted_written;
  g_watch_queries = 0;
  vk_cmd();
  for (int i = 0; i < kRanges; i++) {
    VkBuffer b = VK_NULL_HANDLE;
    VkDeviceSize off = 0;
    EXPECT_EQ(vcache_lookup(at[i], 0x4000, &b, &off), i == 1 ? 0 : 1) << "range " << i;
  }
  const int queries = g_watch_queries;
  vc_pages = saved;
  renderer_flush();
  EXPECT_EQ(queries, 0) << "the lookups asked the write watch";
}

// Direct binding's own cases: an index range across a lazily imported chunk
// boundary is copied, and the draw still draws it.
TEST_F(Cache, IndicesAcrossAChunkBoundaryAreCopied) {
  if (run_path() != P_LAZY && run_path() != P_CHUNK) GTEST_SKIP() << "lazy chunks only";
  const int shift = gc_chunk_shift();
  ASSERT_GT(shift, 0);
  const mesh m = grid_mesh();
  const uint64_t chunk = 1ull << shift;
  const uint64_t boundary = GMEM_BASE + ((guest_alloc(chunk + 0x1000) - GMEM_BASE + chunk) & ~(chunk - 1));
  const placed low = low_mesh(m);
  const placed across = place(m, guest_alloc(m.v.size() * sizeof(vertex)), boundary - 8);
  VkBuffer b = VK_NULL_HANDLE;
  VkDeviceSize off = 0;
  EXPECT_FALSE(guest_direct(GD_INDEX, across.indices, across.ibytes, &b, &off));
  EXPECT_TRUE(guest_direct(GD_INDEX, boundary, 8, &b, &off)) << "the same size after the boundary is served";
  const std::vector<uint8_t> want = frame(low);
  const geo before = geo_now();
  EXPECT_EQ(frame(across), want);
  const geo used = geo_now() - before;
  EXPECT_EQ(used.draw_copied, across.ibytes) << "the indices are copied";
  EXPECT_EQ(used.in_place, 1u) << "the vertices are not";
  EXPECT_EQ(used.from_cache, run_path() == P_LAZY ? 1u : 0u);
  renderer_flush();
}

// A range the cache declines in lazy mode (here one a compute shader also
// writes) is bound from its chunk's buffer, at its offset in the chunk.
TEST_F(Cache, ARangeTheCacheDeclinesIsBoundFromItsChunk) {
  if (run_path() != P_LAZY) GTEST_SKIP() << "the cache over lazy chunks only";
  const mesh m = grid_mesh();
  const placed low = low_mesh(m), heap = heap_mesh(m);
  st.storage[NVN_STAGE_COMPUTE][0] = {heap.vertices, heap.vbytes};
  st.storage[NVN_STAGE_COMPUTE][1] = {heap.indices, heap.ibytes};
  vc_mark_sbufs(st.storage[NVN_STAGE_COMPUTE]);
  st.storage[NVN_STAGE_COMPUTE][0] = st.storage[NVN_STAGE_COMPUTE][1] = {};
  const int shift = gc_chunk_shift();
  const uint64_t off = heap.vertices - GMEM_BASE;
  VkBuffer b = VK_NULL_HANDLE;
  VkDeviceSize at = 0;
  vk_cmd();
  ASSERT_TRUE(guest_direct(GD_VERTEX, heap.vertices, heap.vbytes, &b, &at));
  EXPECT_EQ(b, gc_buffer(int(off >> shift)));
  EXPECT_EQ(at, off & ((1ull << shift) - 1));
  renderer_flush();

  const std::vector<uint8_t> want = frame(low);
  const geo before = geo_now();
  const uint64_t bypass = vc_totals_now().bypass;
  EXPECT_EQ(frame(heap), want);
  const geo used = geo_now() - before;
  EXPECT_EQ(used.in_place, 2u);
  EXPECT_EQ(used.from_cache, 0u);
  EXPECT_EQ(used.draw_copied, 0u);
  EXPECT_EQ(vc_totals_now().bypass - bypass, 2u) << "both declined as GPU-written";
}

// The mirror binds a range only from a slot that holds all of it.
TEST_F(Cache, TheMirrorBindsOnlyRangesASlotHolds) {
  if (run_path() != P_MIRROR) GTEST_SKIP() << "mirror only";
  const uint64_t r = guest_alloc(0x3000);
  mirror_slots({{r + 0x1000, 0x1000}});
  struct row {
    const char *name;
    uint64_t address, length;
    bool bound;
  } rows[] = {
      {"the slot's range", r + 0x1000, 0x1000, true},
      {"inside it", r + 0x1100, 0x200, true},
      {"its last byte", r + 0x1FFF, 1, true},
      {"across its end", r + 0x1F00, 0x200, false},
      {"across its start", r + 0xF00, 0x200, false},
      {"beside it", r + 0x2000, 0x100, false},
      {"nothing", r + 0x1000, 0, false},
  };
  VkBuffer first = VK_NULL_HANDLE;
  VkDeviceSize first_at = 0;
  vk_cmd();
  for (const row &w : rows) {
    SCOPED_TRACE(w.name);
    VkBuffer b = VK_NULL_HANDLE;
    VkDeviceSize at = 0;
    EXPECT_EQ(guest_direct(GD_VERTEX, w.address, w.length, &b, &at), w.bound);
    if (!w.bound) continue;
    if (!first) {
      first = b;
      first_at = at;
    }
    EXPECT_EQ(b, first) << "the mirror buffer";
    EXPECT_EQ(at - first_at, w.address - (r + 0x1000)) << "at the range's place in the slot";
    EXPECT_GE(at, uint64_t(GMIR_RING)) << "in the slot area";
  }
  renderer_flush();
}

// With CORVHOST_VK_COPY_VERTICES nothing is bound in place, whatever the
// range.
TEST_F(Cache, CopyVerticesCopiesEveryRange) {
  if (run_path() != P_COPIED) GTEST_SKIP() << "CORVHOST_VK_COPY_VERTICES only";
  for (const uint64_t length : {uint64_t{4}, uint64_t{4096}, uint64_t{1} << 20}) {
    const uint64_t at = guest_alloc(length);
    VkBuffer b = VK_NULL_HANDLE;
    VkDeviceSize off = 0;
    EXPECT_FALSE(guest_direct(GD_VERTEX, at, length, &b, &off));
    EXPECT_FALSE(guest_direct(GD_INDEX, at, length, &b, &off));
  }
}

// A memory pool over [base, base + size) with these flags, listed as the
// game's pools are.
void make_pool(uint64_t base, uint64_t size, uint32_t flags) {
  uint8_t builder[32] = {};
  memcpy(builder + 8, &flags, 4);
  memcpy(builder + 16, &base, 8);
  memcpy(builder + 24, &size, 8);
  const uint64_t objects = guest_alloc(64);
  memset(reinterpret_cast<void *>(objects), 0, 16);
  memcpy(reinterpret_cast<void *>(objects + 16), builder, 32);
  guest_context c{};
  c.x[0] = objects;
  c.x[1] = objects + 16;
  hle_nvnMemoryPoolInitialize(&c);
}

// While interpolation records a frame, ranges bound in place are copied
// privately: up to 1 MiB, and above 64 KiB only in pools the CPU writes
// (flags & 0x13 == 0x12).
TEST_F(Cache, InterpolationCopiesRangesUpToOneMebibyte) {
  if (run_path() == P_COPIED || run_path() == P_MIRROR) GTEST_SKIP() << "nothing is bound in place without a slot";
  const uint64_t pooled = guest_alloc(4ull << 20), other = guest_alloc(4ull << 20), loose = guest_alloc(1ull << 20);
  make_pool(pooled, 4ull << 20, 0x12);
  make_pool(other, 4ull << 20, 0x13);
  struct row {
    const char *name;
    uint64_t address, length;
    bool copied;
  } rows[] = {
      {"1 MiB in a CPU-written pool", pooled, 1ull << 20, true},
      {"1 MiB and one byte", pooled + (2ull << 20), (1ull << 20) + 1, false},
      {"1 MiB in a pool of other flags", other, 1ull << 20, false},
      {"64 KiB outside every pool", loose, 64ull << 10, true},
      {"64 KiB and one byte outside every pool", loose + (128ull << 10), (64ull << 10) + 1, false},
  };
  g_interp_log = 1;
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    VkBuffer b = VK_NULL_HANDLE;
    VkDeviceSize off = 0;
    const uint64_t copies = gd_totals_now().iv_copies;
    vk_cmd();
    EXPECT_TRUE(guest_direct(GD_VERTEX, r.address, r.length, &b, &off));
    EXPECT_EQ(gd_totals_now().iv_copies, copies + (r.copied ? 1 : 0));
  }
  g_interp_log = 0;
  renderer_flush();
}

// A replay that meets the recorded ranges in order binds their copies; one
// met more than 32 entries after the read position binds the heap instead.
TEST_F(Cache, AReplayBindsTheCopiesInTheRecordedOrder) {
  if (run_path() == P_COPIED || run_path() == P_MIRROR) GTEST_SKIP() << "nothing is bound in place without a slot";
  // The copies are recorded for one game frame: a new one begins, as each
  // game frame does, so no range an earlier case recorded is in the window.
  g_interp_serial++;
  std::vector<uint64_t> ranges;
  for (int i = 0; i < 40; i++) ranges.push_back(guest_alloc(256));
  VkBuffer b = VK_NULL_HANDLE;
  VkDeviceSize off = 0;
  vk_cmd();
  g_interp_log = 1;
  for (uint64_t a : ranges) ASSERT_TRUE(guest_direct(GD_VERTEX, a, 256, &b, &off));
  g_interp_log = 0;
  VkBuffer live = VK_NULL_HANDLE;
  ASSERT_TRUE(guest_direct(GD_VERTEX, ranges[0], 256, &live, &off));

  uint64_t binds = 0, rewritten = 0, missed = 0;
  renderer_interp_geo_stats(&binds, &rewritten, &missed);  // starts a fresh interval
  const gd_totals t0 = gd_totals_now();
  interp_replay_begin();
  for (uint64_t a : ranges) {
    VkBuffer c = VK_NULL_HANDLE;
    EXPECT_TRUE(guest_direct(GD_VERTEX, a, 256, &c, &off));
    EXPECT_NE(c, live) << "served from the frame's copy";
  }
  interp_replay_end();
  const gd_totals t1 = gd_totals_now();
  EXPECT_EQ(t1.iv_binds - t0.iv_binds, 40u);
  EXPECT_EQ(t1.iv_missed, t0.iv_missed);
  renderer_interp_geo_stats(&binds, &rewritten, &missed);
  EXPECT_EQ(binds, 40u) << "the interpolation's statistics";
  EXPECT_EQ(missed, 0u);

  // Another replay reads from the start again: range 0 hits, range 34 lies
  // beyond the 32 entries after it and misses, range 1 still hits.
  interp_replay_begin();
  VkBuffer c = VK_NULL_HANDLE;
  EXPECT_TRUE(guest_direct(GD_VERTEX, ranges[0], 256, &c, &off));
  EXPECT_NE(c, live);
  EXPECT_TRUE(guest_direct(GD_VERTEX, ranges[34], 256, &c, &off));
  EXPECT_EQ(gd_totals_now().iv_missed, t1.iv_missed + 1);
  EXPECT_TRUE(guest_direct(GD_VERTEX, ranges[1], 256, &c, &off));
  EXPECT_NE(c, live);
  interp_replay_end();
  EXPECT_EQ(gd_totals_now().iv_binds, t1.iv_binds + 2);
  renderer_interp_geo_stats(&binds, &rewritten, &missed);
  EXPECT_EQ(binds, 2u) << "counted since the last read";
  EXPECT_EQ(missed, 1u);
  EXPECT_EQ(rewritten, 0u);
  renderer_flush();
}

// The executor's reset frees every cached copy; the next frame copies again
// and still draws right. Last: the reset forgets the translated programs.
TEST_F(Cache, TheExecutorResetFreesTheCache) {
  if (!cache_path()) GTEST_SKIP() << "the cache is off on this path";
  const mesh m = grid_mesh();
  const placed heap = heap_mesh(m), low = low_mesh(m);
  const std::vector<uint8_t> want = frame(low);
  EXPECT_EQ(frame(heap), want);
  EXPECT_GT(vc_totals_now().live, 0u);
  renderer_flush();
  vk_exec_reset();
  EXPECT_EQ(vc_totals_now().live, 0u);
  EXPECT_EQ(vc_totals_now().bytes, 0u);
  SetUp();
  const uint64_t copied = vc_totals_now().copied;
  EXPECT_EQ(frame(heap), want);
  EXPECT_EQ(vc_totals_now().copied - copied, 2 * 4096u);
}

}  // namespace
