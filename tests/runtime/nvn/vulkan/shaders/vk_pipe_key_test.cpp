// Pipeline keys on the runtime's device (its vertex-format support, divisors
// and dynamic vertex input decide what a key holds), program content keys,
// the fragment header hash, and the recorder's pipeline resolver.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vulkan/vulkan.hpp>
#include <vulkan/vulkan_format_traits.hpp>

#include <atomic>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "nvn/vulkan/device/vk_context.h"
#include "nvn/vulkan/shaders/vk_pipe_key.h"
#include "nvn/vulkan/textures/vk_formats.h"
#include "vk_pipe_device.h"
#include "support/own_process.h"

void bind_settings_load(const char *, const char *) {}
void bind_settings_save(FILE *) {}

// lavapipe reads every vertex format; this program's own entry point (which
// takes the loader's place) answers like a device that cannot read one
// format from vertex buffers.
static std::atomic<int> g_unreadable{VK_FORMAT_UNDEFINED};
extern "C" VKAPI_ATTR void VKAPI_CALL vkGetPhysicalDeviceFormatProperties(VkPhysicalDevice phys, VkFormat format,
                                                                        VkFormatProperties *props) {
  static auto next = reinterpret_cast<PFN_vkGetPhysicalDeviceFormatProperties>(
      dlsym(RTLD_NEXT, "vkGetPhysicalDeviceFormatProperties"));
  next(phys, format, props);
  if (format == g_unreadable.load()) props->bufferFeatures &= ~VkFormatFeatureFlags(VK_FORMAT_FEATURE_VERTEX_BUFFER_BIT);
}

namespace {

// A program whose VS reads attributes `reads` and whose FS writes the
// targets of the 4-bit groups in `writes`; nothing compiled.
struct key_program {
  maxwell_result vs{}, fs{};
  program_rec p{};
  key_program(uint32_t reads, uint32_t writes) {
    vs.in_mask = reads;
    fs.out_mask = writes;
    p.vs = &vs;
    p.fs = &fs;
  }
};

// The draw state a key is filled from.
struct key_state {
  uint32_t attrs[16] = {};
  int nattrs = 0;
  pipe_stream streams[16] = {};
  int nstreams = 0;
  uint32_t nvn[8] = {};
  uint32_t formats[8] = {};
  int ncolor = 0;
  uint8_t blend[8][8] = {};
  uint8_t blend_mask = 0;
  uint32_t write_mask = 0xffffffffu;
  uint32_t samples = 1;
  pipe_inputs inputs() const {
    pipe_inputs in{};
    in.attrs = attrs;
    in.nattrs = nattrs;
    in.streams = streams;
    in.nstreams = nstreams;
    in.color_nvn = nvn;
    in.write_mask = write_mask;
    in.blend_mask = blend_mask;
    in.blend = blend;
    in.topology = 2;
    in.polygon_fill = 1;
    return in;
  }
  pipeline_key fill(program_rec *p, vertex_input_desc *d = nullptr, uint8_t garbage = 0) const {
    pipeline_key k;
    memset(&k, garbage, sizeof k);
    const pipe_inputs in = inputs();
    pipe_key_fill(&k, p, &in, formats, ncolor, 0, 0, samples, d);
    return k;
  }
};

uint32_t attr(uint32_t nvn, uint32_t stream, uint32_t offset) { return nvn | stream << 8 | offset << 13; }

// Keeps a g_vk switch for one test.
struct vk_switch {
  uint8_t &field, saved;
  vk_switch(uint8_t &f, uint8_t v) : field(f), saved(f) { f = v; }
  ~vk_switch() { field = saved; }
};

class PipeKey : public PipeDevice {};

TEST_F(PipeKey, VertexInputEdgeCases) {
  ASSERT_TRUE(g_vk.divisor) << "lavapipe has instance-rate divisors";
  for (uint8_t dynamic : {0, 1}) {
    SCOPED_TRACE(dynamic ? "dynamic vertex input" : "vertex input in the pipeline");
    vk_switch dyn(g_vk.dyn_vertex, dynamic);
    key_program kp(0x3f, 0xf);
    key_state s;
    s.attrs[0] = attr(37, 3, 12);        // RGBA8 unorm from stream 3 at 12
    s.attrs[1] = attr(0, 0, 0);          // no format
    s.attrs[2] = attr(46, 16, 0) | 1u << 12;  // stream 16 and more: disabled
    s.attrs[3] = attr(10, 4, 4);         // stream 4: stride 0, divisor 5
    s.attrs[4] = attr(22, 5, 0);         // stream 5: stride 16, divisor 3
    s.nattrs = 5;                        // attribute 5 lies beyond the count
    s.streams[3] = {20, 0};
    s.streams[4] = {0, 5};
    s.streams[5] = {16, 3};
    s.nstreams = 6;
    vertex_input_desc d;
    const pipeline_key k = s.fill(&kp.p, &d);
    EXPECT_EQ(d.attr_mask, 0x3fu);
    EXPECT_EQ(k.attr_mask, 0x3fu);
    EXPECT_EQ(d.attr_fmt[0], uint32_t(VK_FORMAT_R8G8B8A8_UNORM));
    EXPECT_EQ(d.attr_off[0], 12u);
    EXPECT_EQ(d.attr_binding[0], 3u);
    for (int i : {1, 2, 5}) {
      SCOPED_TRACE(i);
      EXPECT_EQ(d.attr_fmt[i], uint32_t(VK_FORMAT_R32G32B32A32_SFLOAT));
      EXPECT_EQ(d.attr_binding[i], 16u);
      EXPECT_EQ(d.attr_off[i], 0u);
    }
    EXPECT_EQ(d.binding_mask, (1u << 3) | (1u << 4) | (1u << 5) | (1u << 16));
    EXPECT_EQ(d.stride[3], 20u);
    EXPECT_EQ(d.divisor[3], 0u);
    EXPECT_EQ(d.stride[4], 0u);
    EXPECT_EQ(d.divisor[4], 0u) << "stride 0 reads constant data per vertex";
    EXPECT_EQ(d.divisor[5], 3u);
    EXPECT_EQ(d.stride[16], 0u);
    EXPECT_EQ(d.divisor[16], 0u);
    if (dynamic) {
      for (int i = 0; i < 32; i++) EXPECT_EQ(k.attr_fmt[i] | k.attr_off[i] | k.attr_binding[i], 0u);
      for (int b = 0; b < 17; b++) EXPECT_EQ(k.stride[b] | k.divisor[b], 0u);
      EXPECT_EQ(k.binding_mask, 0u);
    } else {
      EXPECT_EQ(memcmp(k.attr_fmt, d.attr_fmt, sizeof k.attr_fmt), 0);
      EXPECT_EQ(memcmp(k.attr_off, d.attr_off, sizeof k.attr_off), 0);
      EXPECT_EQ(memcmp(k.attr_binding, d.attr_binding, sizeof k.attr_binding), 0);
      EXPECT_EQ(memcmp(k.stride, d.stride, sizeof k.stride), 0);
      EXPECT_EQ(memcmp(k.divisor, d.divisor, sizeof k.divisor), 0);
      EXPECT_EQ(k.binding_mask, d.binding_mask);
    }
  }
  // Without device divisors a divisor of 2 or more reads per instance.
  vk_switch nodiv(g_vk.divisor, 0);
  key_program kp(1, 0xf);
  key_state s;
  s.attrs[0] = attr(22, 0, 0);
  s.nattrs = 1;
  s.streams[0] = {16, 7};
  s.nstreams = 1;
  vertex_input_desc d;
  s.fill(&kp.p, &d);
  EXPECT_EQ(d.divisor[0], 1u);
}

TEST_F(PipeKey, ColourTargetEdgeCases) {
  // The FS writes targets 0 and 2 (some channel of each), not 1 or 3.
  key_program kp(0, 0x0108);
  key_state s;
  s.ncolor = 4;
  const uint32_t nvn[4] = {39, 37, 37, 0};  // RGBA8 uint, RGBA8 unorm twice, none
  for (int i = 0; i < 4; i++) {
    s.nvn[i] = nvn[i];
    s.formats[i] = i == 3 ? 0 : uint32_t(VK_FORMAT_R8G8B8A8_UNORM);
    for (int b = 0; b < 8; b++) s.blend[i][b] = uint8_t(0x10 * i + b + 1);
  }
  s.formats[4] = s.formats[5] = uint32_t(VK_FORMAT_R8G8B8A8_UNORM);  // past the count
  s.blend_mask = 0xff;
  s.write_mask = 0x00007a5c;
  s.samples = 0;
  const pipeline_key k = s.fill(&kp.p);
  EXPECT_EQ(k.ncolor, 4u);
  EXPECT_EQ(k.color_fmt[4] | k.color_fmt[5], 0u) << "formats past the count stay zero";
  EXPECT_EQ(k.samples, 1u);
  EXPECT_EQ(k.write_mask[0], 0xcu) << "the game's channels for a written target";
  EXPECT_EQ(k.write_mask[1], 0u) << "a target the FS never writes";
  EXPECT_EQ(k.write_mask[2], 0xau);
  EXPECT_EQ(k.write_mask[3], 0u) << "a target without a format";
  // Integer target 0 is written without blending; targets 1 and 2 blend.
  EXPECT_EQ(k.blend_mask, 0x06);
  EXPECT_EQ(k.blend[0], 0u);
  uint64_t b1;
  memcpy(&b1, s.blend[1], 8);
  EXPECT_EQ(k.blend[1], b1);
  EXPECT_EQ(k.blend[3], 0u);
}

TEST_F(PipeKey, KeysThatDifferOnlyInBytesTheFillerZeroesAreEqual) {
  for (uint8_t dynamic : {0, 1}) {
    SCOPED_TRACE(int(dynamic));
    vk_switch dyn(g_vk.dyn_vertex, dynamic);
    key_program kp(0x1, 0x0f0f);
    key_state a;
    a.attrs[0] = attr(37, 0, 0);
    a.nattrs = 2;
    a.streams[0] = {16, 0};
    a.nstreams = 1;
    a.ncolor = 2;
    a.nvn[0] = 37;
    a.nvn[1] = 39;
    a.formats[0] = a.formats[1] = uint32_t(VK_FORMAT_R8G8B8A8_UNORM);
    a.blend_mask = 0x3;
    a.blend[0][1] = 5;
    key_state b = a;
    b.attrs[1] = attr(41, 7, 64);        // an attribute the VS does not read
    b.streams[3] = {99, 2};              // a stream no attribute uses
    b.nstreams = 4;
    b.blend[1][1] = 7;                   // the integer target's blend state
    b.blend[2][3] = 9;                   // a target past the count
    b.formats[5] = 44;                   // a format past the count
    b.nvn[6] = 3;
    b.write_mask ^= 0xff000000u;         // channels of targets past the count
    const pipeline_key ka = a.fill(&kp.p, nullptr, 0x00), kb = b.fill(&kp.p, nullptr, 0xa5);
    EXPECT_EQ(memcmp(&ka, &kb, sizeof ka), 0);
    EXPECT_EQ(pipe_key_hash(&ka), pipe_key_hash(&kb));
    // A byte the key does hold changes the hash.
    key_state c = a;
    c.blend[0][2] = 1;
    const pipeline_key kc = c.fill(&kp.p);
    EXPECT_NE(pipe_key_hash(&ka), pipe_key_hash(&kc));
  }
}

// The last round of the key hash, inverted: the last 8 bytes that make the
// hash of `k` come out 0 before the guard.
uint64_t zeroing_tail(const pipeline_key &k) {
  constexpr uint64_t G = 0x9e3779b97f4a7c15ull;
  uint64_t w[86];
  memcpy(w, &k, sizeof w);
  uint64_t h = 0xcbf29ce484222325ull;
  for (int i = 0; i < 84; i += 2) {
    h = (h ^ w[i]) * G;
    h = ((h >> 29) ^ w[i + 1] ^ h) * G;
    h ^= h >> 29;
  }
  h = (h ^ w[84]) * G;
  // ((h >> 29) ^ w1 ^ h) * G == 0 exactly when w1 == (h >> 29) ^ h.
  return (h >> 29) ^ h;
}

TEST_F(PipeKey, AHashOfZeroIsOne) {
  pipeline_key k{};
  k.samples = 1;
  const uint64_t tail = zeroing_tail(k);
  memcpy(reinterpret_cast<uint8_t *>(&k) + sizeof k - 8, &tail, 8);
  EXPECT_EQ(pipe_key_hash(&k), 1u);
  k.write_mask[7] ^= 1;
  EXPECT_NE(pipe_key_hash(&k), 1u);
}

TEST_F(PipeKey, HashesSpreadOverTheExecutorsTable) {
  // 4096 keys as draws make them: formats, blend states, masks and vertex
  // layouts varying a little each. They must all hash apart, and fill the
  // 8192-slot table about as a uniform hash does.
  std::mt19937 rng(7);
  key_program kp(0x7, 0xff);
  std::set<uint64_t> hashes, slots;
  std::set<std::string> seen;
  const int n = 4096;
  const VkFormat colour[4] = {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_R16G16B16A16_SFLOAT,
                              VK_FORMAT_A2B10G10R10_UNORM_PACK32};
  for (int i = 0; hashes.size() < size_t(n); i++) {
    key_state s;
    s.ncolor = 1 + int(rng() % 2);
    for (int t = 0; t < s.ncolor; t++) {
      s.nvn[t] = 37;
      s.formats[t] = uint32_t(colour[rng() % 4]);
      s.blend[t][1] = uint8_t(1 + rng() % 11);
      s.blend[t][2] = uint8_t(1 + rng() % 11);
      s.blend[t][5] = uint8_t(1 + rng() % 5);
    }
    s.blend_mask = uint8_t(rng() % 4);
    s.write_mask = uint32_t(rng() & 0xff);
    s.nattrs = 3;
    for (int a = 0; a < 3; a++) s.attrs[a] = attr(uint32_t(37 + rng() % 10), uint32_t(rng() % 2), uint32_t(4 * (rng() % 8)));
    s.nstreams = 2;
    s.streams[0] = {uint32_t(16 + 4 * (rng() % 8)), 0};
    s.streams[1] = {uint32_t(rng() % 3 * 8), uint32_t(rng() % 2)};
    pipeline_key k = s.fill(&kp.p);
    if (i % 3 == 0) k.alpha_to_coverage = 1;
    uint8_t raw[sizeof k];
    memcpy(raw, &k, sizeof k);
    if (!seen.insert(std::string(reinterpret_cast<char *>(raw), sizeof raw)).second) continue;
    const uint64_t h = pipe_key_hash(&k);
    EXPECT_TRUE(hashes.insert(h).second) << "two keys share hash " << h;
    slots.insert((h ^ (h >> 29)) & 8191);
  }
  // A uniform hash leaves 8192 * (1 - e^(-n / 8192)) = 3223 slots used.
  EXPECT_GT(slots.size(), 3000u);
}

// The vertex formats against the texture format mapping and the Vulkan
// headers' format traits: the same channels and numeric kind as the
// texture of that NVN format, the value classes of the stage keys from the
// numeric kind, and fallbacks that keep the kind with four channels.
TEST_F(PipeKey, VertexFormatsAgreeWithTheTextureFormatsAndTheFormatTraits) {
  auto kind = [](VkFormat f) { return std::string(vk::componentNumericFormat(vk::Format(f), 0)); };
  for (uint32_t code = 1; code <= 48; code++) {
    SCOPED_TRACE(code);
    const VkFormat v = pipe_vertex_format(code);
    const uint64_t tex = fmt_of(code);
    const VkFormat t = VkFormat(tex & 0xffffffffu);
    if (t == VK_FORMAT_R8G8B8A8_UNORM && code != 37) {
      // No texture format of its own: the three-channel form of the format
      // twelve codes on (RGB8 -> RGBA8, RGB16 -> RGBA16, RGB32 -> RGBA32).
      const VkFormat four = VkFormat(fmt_of(code + 12) & 0xffffffffu);
      EXPECT_EQ(vk::componentCount(vk::Format(v)), 3);
      EXPECT_EQ(kind(v), kind(four));
      EXPECT_EQ(vk::componentBits(vk::Format(v), 0), vk::componentBits(vk::Format(four), 0));
    } else if (tex & FMT_WIDEN3) {
      EXPECT_EQ(kind(v), kind(t));
      EXPECT_EQ(vk::componentCount(vk::Format(v)), 3) << "three-channel texels are widened only as textures";
    } else {
      EXPECT_EQ(v, t);
    }
    const std::string k = kind(v);
    EXPECT_EQ(pipe_value_class(code), k == "UINT" ? 2 : k == "SINT" ? 1 : 0);
    const bool rgb = vk::componentCount(vk::Format(v)) == 3;
    EXPECT_EQ(pipe_format_is_integer(code), (k == "UINT" || k == "SINT") && !rgb);
    const VkFormat fb = pipe_vertex_fallback(v);
    if (rgb && vk::componentBits(vk::Format(v), 0) <= 16) {
      EXPECT_EQ(vk::componentCount(vk::Format(fb)), 4);
      EXPECT_EQ(kind(fb), k);
      EXPECT_EQ(vk::componentBits(vk::Format(fb), 0), vk::componentBits(vk::Format(v), 0));
    } else {
      EXPECT_EQ(fb, VK_FORMAT_R32G32B32A32_SFLOAT);
    }
  }
  const struct {
    uint32_t code;
    VkFormat f;
  } rest[] = {{61, VK_FORMAT_A2B10G10R10_UNORM_PACK32}, {63, VK_FORMAT_B10G11R11_UFLOAT_PACK32},
              {64, VK_FORMAT_E5B9G9R9_UFLOAT_PACK32},   {81, VK_FORMAT_R8_UINT},
              {105, VK_FORMAT_A2B10G10R10_SNORM_PACK32}, {0, VK_FORMAT_R32G32B32A32_SFLOAT},
              {49, VK_FORMAT_R32G32B32A32_SFLOAT},       {62, VK_FORMAT_R32G32B32A32_SFLOAT},
              {200, VK_FORMAT_R32G32B32A32_SFLOAT}};
  for (const auto &r : rest) EXPECT_EQ(pipe_vertex_format(r.code), r.f) << r.code;
  EXPECT_EQ(pipe_value_class(62), 2);
  EXPECT_TRUE(pipe_format_is_integer(62));
  EXPECT_EQ(pipe_value_class(2), 0);
  EXPECT_EQ(pipe_value_class(63), 0);
}

// The format is logged once in a process: the case runs in a process of its
// own.
TEST_F(PipeKey, AFormatTheDeviceCannotReadIsReadWithFourChannelsAndLoggedOnce) {
  testsupport::in_own_process([] {
    const uint32_t code = 29;  // RGB16 float
    g_unreadable = pipe_vertex_format(code);
    const VkFormat f = pipe_vertex_format(code);
    key_program kp(0x3, 0xf);
    key_state s;
    s.attrs[0] = attr(code, 0, 0);
    s.attrs[1] = attr(code, 0, 8);
    s.nattrs = 2;
    s.streams[0] = {16, 0};
    s.nstreams = 1;
    vertex_input_desc d;
    testing::internal::CaptureStderr();
    s.fill(&kp.p, &d);
    s.fill(&kp.p, &d);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(d.attr_fmt[0], uint32_t(pipe_vertex_fallback(f)));
    EXPECT_EQ(d.attr_fmt[1], uint32_t(pipe_vertex_fallback(f)));
    const std::string line = "[vk] vertex format " + std::to_string(int(f)) + " unsupported: read as 4 components\n";
    EXPECT_EQ(log, line);
    EXPECT_EQ(d.attr_fmt[0], uint32_t(VK_FORMAT_R16G16B16A16_SFLOAT));
  });
}

TEST_F(PipeKey, ContentKeysFollowTheBytesThatChooseATranslation) {
  shader_key v{}, f{};
  v.glsl = f.glsl = 1;
  const uint64_t base = prog_content_key(11, 22, &v, &f);
  EXPECT_NE(prog_content_key(12, 22, &v, &f), base);
  EXPECT_NE(prog_content_key(11, 23, &v, &f), base);
  EXPECT_NE(prog_content_key(22, 11, &v, &f), base) << "the stages are not interchangeable";
  for (size_t i = 0; i < sizeof v; i++) {
    shader_key w = v;
    reinterpret_cast<uint8_t *>(&w)[i] ^= 1;
    EXPECT_NE(prog_content_key(11, 22, &w, &f), base) << "vertex key byte " << i;
  }
  for (size_t i = 0; i < sizeof f; i++) {
    shader_key g = f;
    reinterpret_cast<uint8_t *>(&g)[i] ^= 1;
    const bool counts = (i >= 32 && i < 40) || i >= 56;
    EXPECT_EQ(prog_content_key(11, 22, &v, &g) != base, counts) << "fragment key byte " << i;
  }
}

TEST(PipeKeyHash, TheFragmentHeaderHashStopsAtTheStagesEnd) {
  // A stage of 100 bytes ending where its memory ends: the hash reads no
  // further.
  const long page = sysconf(_SC_PAGESIZE);
  uint8_t *m = static_cast<uint8_t *>(mmap(nullptr, size_t(2 * page), PROT_READ | PROT_WRITE,
                                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(m, MAP_FAILED);
  ASSERT_EQ(mprotect(m + page, size_t(page), PROT_NONE), 0);
  uint8_t *code = m + page - 100;
  for (int i = 0; i < 100; i++) code[i] = uint8_t(i * 7 + 1);
  auto fnv = [](const uint8_t *p, size_t n) {
    uint64_t h = 0x14650fb0739d0383ull;
    for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 0x100000001b3ull;
    return h;
  };
  EXPECT_EQ(prog_fs_header_hash(code, 100), fnv(code + 48, 52));
  EXPECT_EQ(prog_fs_header_hash(code, 40), 0x14650fb0739d0383ull);
  munmap(m, size_t(2 * page));
  std::vector<uint8_t> big(0x1000);
  for (size_t i = 0; i < big.size(); i++) big[i] = uint8_t(i * 13);
  EXPECT_EQ(prog_fs_header_hash(big.data(), 0x10000), fnv(big.data() + 48, 512));
  EXPECT_EQ(prog_fs_header_hash(big.data(), 560), fnv(big.data() + 48, 512));
}

TEST(PipeResolve, WaitsForABuildingRecordOnlyWhenAsked) {
  pipeline_rec r{};
  r.pipeline = reinterpret_cast<VkPipeline>(uintptr_t(0x1234));
  EXPECT_EQ(pipe_resolve(&r, 0), VK_NULL_HANDLE) << "building, no wait";
  // The build finishes while the resolver waits.
  std::atomic<bool> resolving{false};
  std::thread builder([&] {
    while (!resolving.load()) std::this_thread::yield();
    for (int i = 0; i < 1000; i++) std::this_thread::yield();
    rec_state_publish(&r.state, REC_READY);
  });
  resolving = true;
  EXPECT_EQ(pipe_resolve(&r, 1), r.pipeline);
  builder.join();
  EXPECT_EQ(pipe_resolve(&r, 0), r.pipeline);
  pipeline_rec failed{};
  failed.pipeline = r.pipeline;
  rec_state_publish(&failed.state, REC_FAILED);
  EXPECT_EQ(pipe_resolve(&failed, 1), VK_NULL_HANDLE);
}

}  // namespace
