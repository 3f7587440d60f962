// Programs compiled and pipelines built by the build jobs on the runtime's
// device (lavapipe, validation layer with synchronization validation; any
// message fails the test): the create-info of every kind of key, blending
// against the processor's arithmetic, the fragment module without early
// tests, dynamic uniform buffers, layouts, translation through the
// translator with its own fixtures, the translator thread and the build
// workers, and packed 1x1x1 compute work-groups.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "nvn/vulkan/device/vk_context.h"
#include "nvn/vulkan/shaders/vk_pipe_build.h"
#include "nvn/vulkan/shaders/vk_pipe_ci.h"
#include "nvn/vulkan/shaders/vk_shader_jobs.h"
#include "support/child_run.h"
#include "support/maxwell_fixture.h"
#include "vk_pipe_device.h"
#include "vk_pipe_fixture.h"
#include "support/own_process.h"

// Both settings hooks are empty here, so a call to either one reads and writes nothing in this
// test program.
void bind_settings_load(const char *, const char *) {}
void bind_settings_save(FILE *) {}

namespace {

using namespace std::chrono_literals;

// Keeps a g_vk byte for one test.
struct vk_switch {
  // `field` refers to the live byte while `saved` is a copy. The initializers run before the
  // constructor's body, so `saved` holds the old value when the body writes the new one.
  uint8_t &field, saved;
  vk_switch(uint8_t &f, uint8_t v) : field(f), saved(f) { f = v; }
  // The old value comes back when the scope ends, also when an ASSERT leaves the test early, so
  // the tests that follow do not inherit the switch.
  ~vk_switch() { field = saved; }
};

// Waits (at most a minute) until a record's state leaves "building".
int32_t wait_state(const int32_t *state) {
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (rec_state_load(state) == REC_BUILDING && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  // The state is loaded once more, so after a timeout this returns REC_BUILDING and the caller's
  // comparison with REC_READY fails instead of the test hanging.
  return rec_state_load(state);
}

// One descriptor pool for a test's sets.
struct set_pool {
  // The device is borrowed and must outlive this object; only the pool is owned.
  VkDevice dev;
  VkDescriptorPool pool = VK_NULL_HANDLE;
  explicit set_pool(VkDevice d) : dev(d) {
    // Each count is for the whole pool and is shared by up to 16 sets. A test that needs more sets
    // or descriptors must raise these numbers.
    const VkDescriptorPoolSize sizes[] = {{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 32},
                                          {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 32},
                                          {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 32}};
    VkDescriptorPoolCreateInfo ci{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    ci.maxSets = 16;
    ci.poolSizeCount = 3;
    ci.pPoolSizes = sizes;
    vkCreateDescriptorPool(dev, &ci, nullptr, &pool);
  }
  // Destroying the pool also frees its sets, so a set from make() needs no free of its own. GPU
  // work that uses the sets must have ended by then.
  ~set_pool() { vkDestroyDescriptorPool(dev, pool, nullptr); }
  // A set of `layout` whose bindings of `set` in the record all point at `buf`.
  VkDescriptorSet make(const program_rec *p, uint32_t set, VkDescriptorSetLayout layout, const vkh_buffer &buf) {
    // `layout` has to be the record's own layout for `set`, because the descriptor types written
    // below come from the record and Vulkan requires them to match the layout.
    VkDescriptorSetAllocateInfo ai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    ai.descriptorPool = pool;
    ai.descriptorSetCount = 1;
    ai.pSetLayouts = &layout;
    VkDescriptorSet s = VK_NULL_HANDLE;
    vkAllocateDescriptorSets(dev, &ai, &s);
    for (int i = 0; i < p->nbindings; i++) {
      // The record lists the bindings of all its sets in one array. A binding of another set may
      // not exist in this layout, so it is passed over.
      if (p->bindings[i].set != set) continue;
      // The range is the whole buffer. For a dynamic uniform buffer Vulkan then allows only 0 as
      // the dynamic offset at bind time, so a test that wants another offset needs an explicit
      // range here.
      VkDescriptorBufferInfo bi{buf.buffer, 0, VK_WHOLE_SIZE};
      VkWriteDescriptorSet w{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
      w.dstSet = s;
      w.dstBinding = p->bindings[i].binding;
      w.descriptorCount = 1;
      // The type is taken from the record because compilation may have turned a uniform buffer
      // into a dynamic one; a fixed type here would not match the layout in that case.
      w.descriptorType = VkDescriptorType(p->bindings[i].type);
      w.pBufferInfo = &bi;
      vkUpdateDescriptorSets(dev, 1, &w, 0, nullptr);
    }
    return s;
  }
};

// Owns the program and pipeline records that its helpers make, so a test can stop at any assertion
// without freeing them. A record made without the helpers has to be pushed to the matching vector,
// or be destroyed by the test itself.
class PipeBuild : public PipeDevice {
 protected:
  // Pipelines go before programs because the key of a pipeline record points to its program.
  void TearDown() override {
    for (pipeline_rec *r : pipes_) pipeline_rec_destroy(r);
    for (program_rec *p : programs_) program_rec_destroy(p);
    pipes_.clear();
    programs_.clear();
  }
  // Compiles on the calling thread, so the state is final when compile_program returns and no wait
  // is needed. The record is stored before compiling, so it is destroyed at the end even when
  // compilation fails. The check is an EXPECT: after a failure the caller still receives the
  // record.
  program_rec *compiled(maxwell_result *vs, maxwell_result *fs, maxwell_result *gs = nullptr, bool vertex_only = false) {
    program_rec *p = pf_program(vs, fs, gs, vertex_only);
    programs_.push_back(p);
    compile_program(p);
    EXPECT_EQ(rec_state_load(&p->state), REC_READY);
    return p;
  }
  // Builds on the calling thread and keeps the record in `pipes_` until TearDown. A test that
  // destroys the record earlier must also take it out of `pipes_`, or it would be destroyed twice.
  pipeline_rec *built(const pipeline_key &k) {
    pipeline_rec *r = pipeline_rec_new(&k);
    pipes_.push_back(r);
    build_pipeline(r);
    EXPECT_EQ(rec_state_load(&r->state), REC_READY);
    return r;
  }
  std::vector<program_rec *> programs_;
  std::vector<pipeline_rec *> pipes_;
};

// ---- the create-info of every kind of key ------------------------------------

TEST_F(PipeBuild, CreateInfoMatrixBuildsPipelinesTheLayerAccepts) {
  // The value class of each vertex input. The integer target case below pairs 2 with an unsigned
  // format, 1 with a signed one and 0 with a float one, so inputs 0 and 1 read floats, input 2
  // unsigned and input 3 signed integers. They have to agree with the attribute formats in
  // `attrs`.
  const uint8_t vclasses[32] = {0, 0, 2, 1};
  for (uint8_t dynamic : {0, 1}) {
    SCOPED_TRACE(dynamic ? "dynamic vertex input" : "vertex input in the pipeline");
    // Set before any program or key of this pass is made, and put back at the end of the pass, so
    // both passes go through the same cases with only this byte changed.
    vk_switch dyn(g_vk.dyn_vertex, dynamic);
    pipe_ci ci;

    // Attributes of every value class from three streams: per vertex, per
    // instance, and every third instance.
    {
      program_rec *p = compiled(pf_result(0, pf_vs(0xf, vclasses), 0xf), pf_result(1, pf_fs({}), 0, 0xf));
      // Each word packs the format code in its low 8 bits, the stream from bit 8 and the byte
      // offset from bit 13. The second one, for instance, is format 37 from stream 1 at offset 4,
      // which ends exactly at that stream's stride of 8.
      const uint32_t attrs[4] = {46u | 0u << 8, 37u | 1u << 8 | 4u << 13, 39u | 2u << 8, 40u | 0u << 8 | 16u << 13};
      // Each pair is a stride and a step: 0 advances per vertex, 1 per instance and 3 after every
      // third instance.
      const pipe_stream streams[3] = {{32, 0}, {8, 1}, {4, 3}};
      uint32_t nvn[8] = {37}, fmt[8] = {uint32_t(VK_FORMAT_R8G8B8A8_UNORM)};
      pipe_inputs in{};
      in.attrs = attrs;
      in.nattrs = 4;
      in.streams = streams;
      in.nstreams = 3;
      in.color_nvn = nvn;
      in.write_mask = 0xf;
      in.topology = 2;
      in.polygon_fill = 1;
      pipeline_key k;
      pipe_key_fill(&k, p, &in, fmt, 1, 0, 0, 1, nullptr);
      const pipeline_rec *r = built(k);
      pipe_ci_fill(&ci, r);
      if (dynamic) {
        // With dynamic vertex input the streams and attributes are set while recording, so the
        // create-info must carry none. The extra dynamic state comes last, at index 17, after the
        // 17 that both passes share.
        EXPECT_EQ(ci.info.pVertexInputState, nullptr);
        EXPECT_EQ(ci.dynamic.dynamicStateCount, 18u);
        EXPECT_EQ(ci.dynamic_states[17], VK_DYNAMIC_STATE_VERTEX_INPUT_EXT);
      } else {
        EXPECT_EQ(ci.dynamic.dynamicStateCount, 17u);
        EXPECT_EQ(ci.vertex_input.vertexAttributeDescriptionCount, 4u);
        EXPECT_EQ(ci.vertex_input.vertexBindingDescriptionCount, 3u);
        EXPECT_EQ(ci.bindings[1].inputRate, VK_VERTEX_INPUT_RATE_INSTANCE);
        // Stream 1 steps once per instance, which the instance input rate means by itself. Only
        // stream 2, with its step of 3, needs a divisor entry.
        EXPECT_EQ(ci.divisor_state.vertexBindingDivisorCount, 1u);
        EXPECT_EQ(ci.divisors[0].binding, 2u);
        EXPECT_EQ(ci.divisors[0].divisor, 3u);
      }
    }

    // A geometry stage; lines drawn as lines; polygons as lines.
    {
      program_rec *p =
          compiled(pf_result(0, pf_vs(0)), pf_result(1, pf_fs({}), 0, 0xf), pf_result(2, pf_gs(), 1, 1));
      EXPECT_NE(p->gs_mod, VK_NULL_HANDLE);
      EXPECT_EQ(p->set_layouts[3] != VK_NULL_HANDLE, true) << "sets 0, 1, an empty 2 and the geometry stage's 3";
      pipeline_key k = pf_key(p, VK_FORMAT_R8G8B8A8_UNORM, 37);
      pipe_ci_fill(&ci, built(k));
      EXPECT_EQ(ci.info.stageCount, 3u);
      // The geometry stage follows the other two in the array, so the fragment stage is at index 1
      // with or without it. The alpha to coverage case below reads stages[1] on that ground.
      EXPECT_EQ(ci.stages[2].stage, VK_SHADER_STAGE_GEOMETRY_BIT);
      program_rec *q = compiled(pf_result(0, pf_vs(0)), pf_result(1, pf_fs({}), 0, 0xf));
      k = pf_key(q, VK_FORMAT_R8G8B8A8_UNORM, 37);
      k.topology = 1;
      pipe_ci_fill(&ci, built(k));
      EXPECT_EQ(ci.input_assembly.topology, VK_PRIMITIVE_TOPOLOGY_LINE_LIST);
      // The key is made afresh for each variant, so the line topology set above does not carry
      // over and only the polygon mode differs.
      k = pf_key(q, VK_FORMAT_R8G8B8A8_UNORM, 37);
      k.polygon_fill = 0;
      pipe_ci_fill(&ci, built(k));
      EXPECT_EQ(ci.raster.polygonMode, VK_POLYGON_MODE_LINE);
    }

    // Alpha to coverage takes the FS without early tests; 4 samples.
    {
      pf_fs_options o;
      o.early = true;
      program_rec *p = compiled(pf_result(0, pf_vs(0)), pf_result(1, pf_fs(o), 0, 0xf));
      ASSERT_NE(p->fs_late_mod, VK_NULL_HANDLE);
      // One sample is tried as well as four: the choice of the fragment module follows the alpha
      // to coverage flag and not the sample count.
      for (uint32_t samples : {1u, 4u}) {
        pipeline_key k = pf_key(p, VK_FORMAT_R8G8B8A8_UNORM, 37, 1, samples);
        k.alpha_to_coverage = 1;
        pipe_ci_fill(&ci, built(k));
        EXPECT_EQ(ci.stages[1].module, p->fs_late_mod);
        EXPECT_EQ(ci.multisample.rasterizationSamples, VkSampleCountFlagBits(samples));
        EXPECT_TRUE(ci.multisample.alphaToCoverageEnable);
      }
    }

    // Integer targets next to a float one, blending asked for on all three.
    {
      // The fragment outputs have to agree with the target formats below: class 2 with the UINT
      // target, 1 with the SINT one and 0 with the UNORM one.
      const uint8_t classes[8] = {2, 1, 0};
      pf_fs_options o;
      o.targets = 7;
      o.classes = classes;
      program_rec *p = compiled(pf_result(0, pf_vs(0)), pf_result(1, pf_fs(o), 0, 0xfff));
      const uint32_t nvn[8] = {39, 12, 37};
      const uint32_t fmt[8] = {uint32_t(VK_FORMAT_R8G8B8A8_UINT), uint32_t(VK_FORMAT_R32_SINT),
                               uint32_t(VK_FORMAT_R8G8B8A8_UNORM)};
      uint8_t blend[8][8] = {};
      // Bytes 1 to 4 are the colour source, colour destination, alpha source and alpha destination
      // factors, and bytes 5 and 6 the colour and alpha equations. This row is source alpha over
      // one minus source alpha for colour, one and zero for alpha, both added.
      for (auto &b : blend) b[1] = 5, b[2] = 6, b[3] = 2, b[4] = 1, b[5] = 1, b[6] = 1;
      pipe_inputs in{};
      in.color_nvn = nvn;
      // Four bits per target, so 0xfff writes all channels of the three targets.
      in.write_mask = 0xfff;
      in.blend_mask = 7;
      in.blend = blend;
      in.topology = 2;
      in.polygon_fill = 1;
      pipeline_key k;
      pipe_key_fill(&k, p, &in, fmt, 3, 0, 0, 1, nullptr);
      // Vulkan does not allow blending on integer formats, so the key must drop the bits of
      // targets 0 and 1: 0b111 becomes 0b100. Dropping them in the key also lets two requests that
      // differ only in those bits share a pipeline.
      EXPECT_EQ(k.blend_mask, 4);
      pipe_ci_fill(&ci, built(k));
      EXPECT_FALSE(ci.blend_attachments[0].blendEnable);
      EXPECT_FALSE(ci.blend_attachments[1].blendEnable);
      EXPECT_TRUE(ci.blend_attachments[2].blendEnable);
    }

    // Push constants of both stages; a depth and stencil target.
    {
      pf_fs_options o;
      o.push_colour = true;
      o.push_base = 16;
      // Sizes are in words and bases in bytes: the vertex stage has 4 words, bytes 0 to 15, and
      // the fragment stage's 4 words start at byte 16, so the ranges meet without overlapping.
      program_rec *p = compiled(pf_result(0, pf_vs(0, nullptr, 4), 0, 0, 4), pf_result(1, pf_fs(o), 0, 0xf, 4, 16));
      pipeline_key k = pf_key(p, VK_FORMAT_R8G8B8A8_UNORM, 37);
      // With dynamic rendering Vulkan requires the depth and stencil formats to be equal when both
      // are given, so both name the same combined format.
      k.depth_fmt = uint32_t(VK_FORMAT_D32_SFLOAT_S8_UINT);
      k.stencil_fmt = uint32_t(VK_FORMAT_D32_SFLOAT_S8_UINT);
      built(k);
    }

    // A vertex-only program: rasterizer discard, no colour target.
    {
      program_rec *p =
          compiled(pf_result(0, pf_vs(0)), pf_result(1, "#version 460\nvoid main() {}\n"), nullptr, true);
      pipe_ci_fill(&ci, built(pf_key(p, VK_FORMAT_UNDEFINED, 0, 0)));
      EXPECT_TRUE(ci.raster.rasterizerDiscardEnable);
    }
  }
}

// An unknown factor is logged once in a process: the case runs in a process
// of its own.
TEST_F(PipeBuild, EveryBlendFactorAndEquationBuilds) {
  testsupport::in_own_process([this] {
    pf_fs_options dual;
    // Factor codes 16 to 19 read the second colour source, so the fragment shader must write one
    // for those pipelines to be valid.
    dual.dual_source = true;
    program_rec *p = compiled(pf_result(0, pf_vs(0)), pf_result(1, pf_fs(dual), 0, 0xf));
    // `factors` and `want` run in parallel: entry i of one is the expected translation of entry i
    // of the other. The last code, 0x77, is unknown and is expected to become ONE.
    const uint32_t factors[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 16, 17, 18, 19, 97, 98, 99, 100, 0x77};
    const VkBlendFactor want[] = {
        VK_BLEND_FACTOR_ZERO, VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_SRC_COLOR, VK_BLEND_FACTOR_ONE_MINUS_SRC_COLOR,
        VK_BLEND_FACTOR_SRC_ALPHA, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA, VK_BLEND_FACTOR_DST_ALPHA,
        VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA, VK_BLEND_FACTOR_DST_COLOR, VK_BLEND_FACTOR_ONE_MINUS_DST_COLOR,
        VK_BLEND_FACTOR_SRC_ALPHA_SATURATE, VK_BLEND_FACTOR_SRC1_COLOR, VK_BLEND_FACTOR_ONE_MINUS_SRC1_COLOR,
        VK_BLEND_FACTOR_SRC1_ALPHA, VK_BLEND_FACTOR_ONE_MINUS_SRC1_ALPHA, VK_BLEND_FACTOR_CONSTANT_COLOR,
        VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_COLOR, VK_BLEND_FACTOR_CONSTANT_ALPHA,
        VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_ALPHA, VK_BLEND_FACTOR_ONE};
    // Parallel to `ops` in the same way; the last code, 0x33, is unknown and is expected to add.
    const uint32_t equations[] = {1, 2, 3, 4, 5, 0x33};
    const VkBlendOp ops[] = {VK_BLEND_OP_ADD, VK_BLEND_OP_SUBTRACT, VK_BLEND_OP_REVERSE_SUBTRACT, VK_BLEND_OP_MIN,
                             VK_BLEND_OP_MAX, VK_BLEND_OP_ADD};
    // Capturing has to start before the first pipeline: the very first key already has 0x77 as its
    // colour destination factor, and the message comes only once.
    testing::internal::CaptureStderr();
    pipe_ci ci;
    for (size_t i = 0; i < std::size(factors); i++) {
      for (size_t e = 0; e < std::size(equations); e++) {
        SCOPED_TRACE(std::to_string(factors[i]) + " / " + std::to_string(equations[e]));
        pipeline_key k = pf_key(p, VK_FORMAT_R8G8B8A8_UNORM, 37);
        k.blend_mask = 1;
        // The colour destination takes the factor list backwards, so every code is tried on both
        // sides: i = 4 pairs source code 5 with destination code 97. The alpha equation is the one
        // after the colour equation and wraps round, so e = 5 pairs the unknown 0x33 with code 1.
        // The alpha destination stays at code 2, which is ONE.
        const uint8_t b[8] = {0, uint8_t(factors[i]), uint8_t(factors[std::size(factors) - 1 - i]), uint8_t(factors[i]),
                              2, uint8_t(equations[e]), uint8_t(equations[(e + 1) % std::size(equations)]), 0};
        memcpy(&k.blend[0], b, 8);
        pipe_ci_fill(&ci, built(k));
        const VkPipelineColorBlendAttachmentState &a = ci.blend_attachments[0];
        EXPECT_EQ(a.srcColorBlendFactor, want[i]);
        EXPECT_EQ(a.dstColorBlendFactor, want[std::size(factors) - 1 - i]);
        EXPECT_EQ(a.srcAlphaBlendFactor, want[i]);
        EXPECT_EQ(a.dstAlphaBlendFactor, VK_BLEND_FACTOR_ONE);
        EXPECT_EQ(a.colorBlendOp, ops[e]);
        EXPECT_EQ(a.alphaBlendOp, ops[(e + 1) % std::size(equations)]);
        // Pipelines are kept for the test's end; only the first few per factor.
        if (e) {
          // Destroyed and popped together, so TearDown does not destroy it a second time. `a`
          // refers into `ci` and not into the record. Of the 120 pipelines the 20 with e = 0 stay
          // until the end.
          pipeline_rec_destroy(pipes_.back());
          pipes_.pop_back();
        }
      }
    }
    const std::string log = testing::internal::GetCapturedStderr();
    // 0x77 takes part in twelve pipelines, as destination for the first factor and as source for
    // the last, and still gives a single line.
    EXPECT_EQ(testsupport::count(log, "[vk] unknown blend factor 0x77\n"), 1) << log;
    EXPECT_EQ(testsupport::count(log, "[vk] unknown blend factor 0x33"), 0) << "an unknown equation adds";
  });
}

// ---- blending against the processor's arithmetic -------------------------------

struct rgba {
  float c[4];
};

// Vulkan's blend factor for one channel (3 = alpha).
float factor(VkBlendFactor f, int ch, const rgba &s, const rgba &s1, const rgba &d, const float *k) {
  // `s` and `s1` are the first and second source colours, `d` the destination and `k` the blend
  // constants, all in red, green, blue, alpha order. The result is not clamped here.
  switch (f) {
    case VK_BLEND_FACTOR_ZERO: return 0;
    case VK_BLEND_FACTOR_ONE: return 1;
    case VK_BLEND_FACTOR_SRC_COLOR: return s.c[ch];
    case VK_BLEND_FACTOR_ONE_MINUS_SRC_COLOR: return 1 - s.c[ch];
    case VK_BLEND_FACTOR_SRC_ALPHA: return s.c[3];
    case VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA: return 1 - s.c[3];
    case VK_BLEND_FACTOR_DST_ALPHA: return d.c[3];
    case VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA: return 1 - d.c[3];
    case VK_BLEND_FACTOR_DST_COLOR: return d.c[ch];
    case VK_BLEND_FACTOR_ONE_MINUS_DST_COLOR: return 1 - d.c[ch];
    // For colour this is the smaller of source alpha and one minus destination alpha. With the
    // source alpha of 0.6 used below, a destination alpha byte of 64 gives min(0.6, 0.749) = 0.6,
    // and one of 184 gives min(0.6, 0.278) = 0.278.
    case VK_BLEND_FACTOR_SRC_ALPHA_SATURATE: return ch == 3 ? 1 : std::min(s.c[3], 1 - d.c[3]);
    case VK_BLEND_FACTOR_SRC1_COLOR: return s1.c[ch];
    case VK_BLEND_FACTOR_ONE_MINUS_SRC1_COLOR: return 1 - s1.c[ch];
    case VK_BLEND_FACTOR_SRC1_ALPHA: return s1.c[3];
    case VK_BLEND_FACTOR_ONE_MINUS_SRC1_ALPHA: return 1 - s1.c[3];
    case VK_BLEND_FACTOR_CONSTANT_COLOR: return k[ch];
    case VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_COLOR: return 1 - k[ch];
    case VK_BLEND_FACTOR_CONSTANT_ALPHA: return k[3];
    case VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_ALPHA: return 1 - k[3];
    // The blend cases use only the factors above. A new case with another factor would get a value
    // far outside 0 to 1 here, so add the factor to this switch first.
    default: return -1000;
  }
}

// MIN and MAX compare the plain colours and leave the factors out, as Vulkan defines them. An
// operation not named here is added, and the result may lie outside 0 to 1 until unorm8 clamps it.
float apply(VkBlendOp op, float s, float sf, float d, float df) {
  switch (op) {
    case VK_BLEND_OP_SUBTRACT: return s * sf - d * df;
    case VK_BLEND_OP_REVERSE_SUBTRACT: return d * df - s * sf;
    case VK_BLEND_OP_MIN: return std::min(s, d);
    case VK_BLEND_OP_MAX: return std::max(s, d);
    default: return s * sf + d * df;
  }
}

// Clamps first, as a UNORM target does, because subtraction can go below 0 and addition above 1.
// 0.8 becomes 204, -0.2 becomes 0 and 1.3 becomes 255.
uint8_t unorm8(float v) { return uint8_t(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f)); }

// Records one global memory barrier. It orders accesses to all memory but changes no image layout,
// so an image must already be in the layout that the commands after it name.
void barrier(VkCommandBuffer cb, VkPipelineStageFlags2 src, VkAccessFlags2 src_access, VkPipelineStageFlags2 dst,
             VkAccessFlags2 dst_access) {
  VkMemoryBarrier2 mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
  mb.srcStageMask = src;
  mb.srcAccessMask = src_access;
  mb.dstStageMask = dst;
  mb.dstAccessMask = dst_access;
  VkDependencyInfo di{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
  di.memoryBarrierCount = 1;
  di.pMemoryBarriers = &mb;
  vkCmdPipelineBarrier2(cb, &di);
}

// Also the size of the pixel arrays and of the destination gradient below, whose byte steps are
// chosen for 16 by 16.
constexpr uint32_t W = 16, H = 16;

// Draws one full-screen triangle with the pipeline into `colour` (and
// `depth`), in one submission with the barriers around it.
bool draw(vkh_context &vk, const pipeline_rec *r, vkh_image &colour, vkh_image *depth, const float push[4],
          const float constants[4], const std::function<void(VkCommandBuffer)> &extra, std::string &err) {
  // The push constants use this program's layout, so the program must still exist when the draw is
  // recorded.
  const program_rec *p = r->key.program;
  return vkh_submit(
      vk,
      [&](VkCommandBuffer cb) {
        // Makes earlier writes, such as an image upload, visible to this draw. Without it the load
        // of the attachments could be reported by synchronization validation, which fails the
        // test.
        barrier(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT,
                VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT);
        VkRenderingAttachmentInfo ca{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
        ca.imageView = colour.view;
        ca.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
        // The old contents must be loaded: they are the destination colour for blending and the
        // starting depth for the depth test.
        ca.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
        ca.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        // The depth attachment shares the layout and the load and store operations, so only its
        // view is replaced. Without a depth image the copy is not used.
        VkRenderingAttachmentInfo da = ca;
        if (depth) da.imageView = depth->view;
        VkRenderingInfo ri{VK_STRUCTURE_TYPE_RENDERING_INFO};
        ri.renderArea = {{0, 0}, {W, H}};
        ri.layerCount = 1;
        ri.colorAttachmentCount = 1;
        ri.pColorAttachments = &ca;
        ri.pDepthAttachment = depth ? &da : nullptr;
        vkCmdBeginRendering(cb, &ri);
        pf_dynamic_state(cb, W, H, constants);
        // Runs after the common dynamic state and before the draw, so a caller can override a
        // state, such as the depth test, or bind its descriptor sets.
        if (extra) extra(cb);
        vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, r->pipeline);
        // Sends 16 bytes, four floats, from offset 0, so the program's fragment push range has to
        // start there. A program without such a range must be drawn with a null `push`.
        if (push) vkCmdPushConstants(cb, p->layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, 16, push);
        vkCmdDraw(cb, 3, 1, 0, 0);
        vkCmdEndRendering(cb);
        // Makes the attachment writes available to whatever follows, such as the download that
        // reads the image back.
        barrier(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT,
                VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT);
      },
      err);
}

TEST_F(PipeBuild, ABlendedTriangleEqualsTheProcessorsBlendArithmetic) {
  // NVN codes, and what they mean (the processor's side works from these).
  typedef VkBlendFactor F;
  // Each row gives the blend state twice: the codes go into the pipeline key and the Vulkan values
  // into the arithmetic on the processor. A wrong translation of a code therefore shows up as
  // wrong pixels. Change both halves of a row together.
  const struct {
    const char *name;
    uint8_t sc, dc, sa, da, ceq, aeq;
    F fsc, fdc, fsa, fda;
    VkBlendOp oc, oa;
    // One bit per channel from red upwards, so 0x5 writes red and blue and leaves green and alpha
    // as they were.
    uint32_t write;
  } cases[] = {
      {"alpha over", 5, 6, 2, 6, 1, 1, VK_BLEND_FACTOR_SRC_ALPHA, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA,
       VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA, VK_BLEND_OP_ADD, VK_BLEND_OP_ADD, 0xf},
      {"additive", 2, 2, 2, 2, 1, 1, VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ONE,
       VK_BLEND_FACTOR_ONE, VK_BLEND_OP_ADD, VK_BLEND_OP_ADD, 0xf},
      {"multiply", 9, 1, 7, 1, 1, 1, VK_BLEND_FACTOR_DST_COLOR, VK_BLEND_FACTOR_ZERO, VK_BLEND_FACTOR_DST_ALPHA,
       VK_BLEND_FACTOR_ZERO, VK_BLEND_OP_ADD, VK_BLEND_OP_ADD, 0xf},
      {"subtract", 2, 5, 2, 2, 2, 2, VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_SRC_ALPHA, VK_BLEND_FACTOR_ONE,
       VK_BLEND_FACTOR_ONE, VK_BLEND_OP_SUBTRACT, VK_BLEND_OP_SUBTRACT, 0xf},
      {"reverse subtract", 3, 4, 8, 7, 3, 3, VK_BLEND_FACTOR_SRC_COLOR, VK_BLEND_FACTOR_ONE_MINUS_SRC_COLOR,
       VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA, VK_BLEND_FACTOR_DST_ALPHA, VK_BLEND_OP_REVERSE_SUBTRACT,
       VK_BLEND_OP_REVERSE_SUBTRACT, 0xf},
      {"min and max", 2, 2, 2, 2, 4, 5, VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ONE,
       VK_BLEND_FACTOR_ONE, VK_BLEND_OP_MIN, VK_BLEND_OP_MAX, 0xf},
      {"constants", 97, 100, 99, 98, 1, 1, VK_BLEND_FACTOR_CONSTANT_COLOR, VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_ALPHA,
       VK_BLEND_FACTOR_CONSTANT_ALPHA, VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_COLOR, VK_BLEND_OP_ADD, VK_BLEND_OP_ADD,
       0xf},
      {"saturate", 11, 10, 11, 1, 1, 1, VK_BLEND_FACTOR_SRC_ALPHA_SATURATE, VK_BLEND_FACTOR_ONE_MINUS_DST_COLOR,
       VK_BLEND_FACTOR_SRC_ALPHA_SATURATE, VK_BLEND_FACTOR_ZERO, VK_BLEND_OP_ADD, VK_BLEND_OP_ADD, 0xf},
      {"second source", 16, 19, 18, 17, 1, 1, VK_BLEND_FACTOR_SRC1_COLOR, VK_BLEND_FACTOR_ONE_MINUS_SRC1_ALPHA,
       VK_BLEND_FACTOR_SRC1_ALPHA, VK_BLEND_FACTOR_ONE_MINUS_SRC1_COLOR, VK_BLEND_OP_ADD, VK_BLEND_OP_ADD, 0xf},
      {"red and blue only", 5, 6, 2, 6, 1, 1, VK_BLEND_FACTOR_SRC_ALPHA, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA,
       VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA, VK_BLEND_OP_ADD, VK_BLEND_OP_ADD, 0x5},
  };
  pf_fs_options o;
  o.push_colour = true;
  o.dual_source = true;
  program_rec *p = compiled(pf_result(0, pf_vs(0)), pf_result(1, pf_fs(o), 0, 0xf, 4, 0));
  std::string err;
  vkh_image img;
  // Uploads need the transfer destination usage and downloads the transfer source usage. The
  // format is plain UNORM, so blending happens on the stored values with no sRGB conversion to
  // model.
  ASSERT_TRUE(vkh_image_create(vk(), VK_FORMAT_R8G8B8A8_UNORM, W, H,
                               VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                                   VK_IMAGE_USAGE_TRANSFER_DST_BIT,
                               img, err))
      << err;
  std::vector<uint8_t> dst(W * H * 4), out(W * H * 4);
  for (uint32_t y = 0; y < H; y++)
    for (uint32_t x = 0; x < W; x++) {
      // Every pixel gets its own destination colour, and no byte overflows: at x = 15, y = 15 it
      // is 240, 240, 15, 184. Alpha runs from 64 to 184, so the factors that read destination
      // alpha vary too.
      uint8_t *d = &dst[(y * W + x) * 4];
      d[0] = uint8_t(x * 16);
      d[1] = uint8_t(y * 16);
      d[2] = uint8_t(255 - x * 16);
      d[3] = uint8_t(64 + y * 8);
    }
  // The four channels differ, here and in the constants, so a factor taken from the wrong channel
  // changes the result.
  const float src[4] = {0.8f, 0.3f, 0.55f, 0.6f};
  const float constants[4] = {0.25f, 0.5f, 0.75f, 0.4f};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    pipeline_key k = pf_key(p, VK_FORMAT_R8G8B8A8_UNORM, 37);
    const uint8_t b[8] = {0, c.sc, c.dc, c.sa, c.da, c.ceq, c.aeq, 0};
    memcpy(&k.blend[0], b, 8);
    k.blend_mask = 1;
    k.write_mask[0] = c.write;
    const pipeline_rec *r = built(k);
    // The destination is uploaded again for each case, because the draw of the case before has
    // overwritten it.
    ASSERT_TRUE(vkh_image_upload(vk(), img, dst.data(), dst.size(), err)) << err;
    ASSERT_TRUE(draw(vk(), r, img, nullptr, src, constants, nullptr, err)) << err;
    ASSERT_TRUE(vkh_image_download(vk(), img, out.data(), out.size(), err)) << err;
    // The expected second source is the pushed colour with its channels reversed: 0.6, 0.55, 0.3,
    // 0.8. It must agree with what the dual source fragment shader writes.
    const rgba s{{src[0], src[1], src[2], src[3]}}, s1{{src[3], src[2], src[1], src[0]}};
    int bad = 0;
    for (size_t px = 0; px < W * H; px++) {
      rgba d;
      for (int ch = 0; ch < 4; ch++) d.c[ch] = dst[px * 4 + ch] / 255.0f;
      for (int ch = 0; ch < 4; ch++) {
        const bool alpha = ch == 3;
        const VkBlendFactor sf = alpha ? c.fsa : c.fsc, df = alpha ? c.fda : c.fdc;
        const VkBlendOp op = alpha ? c.oa : c.oc;
        // For "alpha over" at pixel 0, red is 0.8 * 0.6 + 0 * 0.4 = 0.48, which is 122. Alpha is
        // 0.6 * 1 + 0.251 * 0.4 = 0.70, which is 179.
        const float v = apply(op, s.c[ch], factor(sf, ch, s, s1, d, constants), d.c[ch], factor(df, ch, s, s1, d, constants));
        // A channel that the mask leaves out must keep its uploaded byte, whatever the blend would
        // have given.
        const int want = (c.write >> ch) & 1 ? unorm8(v) : dst[px * 4 + ch];
        const int got = out[px * 4 + ch];
        // A difference of one step is allowed for rounding. `bad` counts only real mismatches, so
        // a case prints at most four of them.
        if (std::abs(got - want) > 1 && bad++ < 4)
          ADD_FAILURE() << "pixel " << px << " channel " << ch << ": " << got << " instead of " << want;
      }
    }
  }
  vkh_image_destroy(vk(), img);
}

// ---- the fragment module without early tests -------------------------------------

TEST_F(PipeBuild, AlphaToCoverageDrawsWithTheModuleWithoutEarlyTests) {
  // Discarded fragments (x < 8) write depth with early tests and do not
  // without them: the pipeline with alpha to coverage takes the second module.
  pf_fs_options o;
  o.early = true;
  o.discard_left = true;
  program_rec *p = compiled(pf_result(0, pf_vs(0)), pf_result(1, pf_fs(o), 0, 0xf));
  // Both modules must exist, or the two passes below could not differ.
  ASSERT_NE(p->fs_late_mod, VK_NULL_HANDLE);
  program_rec *q = compiled(pf_result(0, pf_vs(0)), pf_result(1, pf_fs({}), 0, 0xf));
  EXPECT_EQ(q->fs_late_mod, VK_NULL_HANDLE) << "no early tests, no second module";
  std::string err;
  vkh_image colour, depth;
  ASSERT_TRUE(vkh_image_create(vk(), VK_FORMAT_R8G8B8A8_UNORM, W, H, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT, colour, err))
      << err;
  ASSERT_TRUE(vkh_image_create(vk(), VK_FORMAT_D32_SFLOAT, W, H,
                               VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                                   VK_IMAGE_USAGE_TRANSFER_DST_BIT,
                               depth, err))
      << err;
  const std::vector<float> ones(W * H, 1.0f);
  std::vector<float> got(W * H);
  for (uint8_t a2c : {0, 1}) {
    SCOPED_TRACE(a2c ? "alpha to coverage" : "early tests");
    pipeline_key k = pf_key(p, VK_FORMAT_R8G8B8A8_UNORM, 37);
    k.depth_fmt = uint32_t(VK_FORMAT_D32_SFLOAT);
    k.alpha_to_coverage = a2c;
    const pipeline_rec *r = built(k);
    // Depth starts at 1 in both passes, so a value of 0 afterwards can only come from this pass's
    // triangle.
    ASSERT_TRUE(vkh_image_upload(vk(), depth, ones.data(), ones.size() * 4, err)) << err;
    ASSERT_TRUE(draw(vk(), r, colour, &depth, nullptr, nullptr,
                     [](VkCommandBuffer cb) {
                       // The depth test has to be on as well, because Vulkan writes no depth while
                       // the test is disabled, whatever the write flag says.
                       vkCmdSetDepthTestEnable(cb, VK_TRUE);
                       vkCmdSetDepthWriteEnable(cb, VK_TRUE);
                     },
                     err))
        << err;
    ASSERT_TRUE(vkh_image_download(vk(), depth, got.data(), got.size() * 4, err)) << err;
    // Index W * 4 + 2 is row 4, x = 2, in the half that is discarded. With early tests its depth
    // is written before the shader runs, so 0 stays in spite of the discard. With the late module
    // the discard comes first and the uploaded 1 remains. The next check, at x = 12, shows that
    // the triangle does write 0.
    EXPECT_EQ(got[W * 4 + 2], a2c ? 1.0f : 0.0f) << "a discarded fragment";
    EXPECT_EQ(got[W * 4 + 12], 0.0f) << "a fragment that was kept";
  }
  vkh_image_destroy(vk(), colour);
  vkh_image_destroy(vk(), depth);
}

// ---- dynamic uniform buffers and layouts ----------------------------------------------

TEST_F(PipeBuild, UniformBuffersTakeDynamicOffsetsInTheirOrderUpToTheLimit) {
  // A reference into the live device properties: the limit is lowered only around the compilation,
  // which reads it. It is put back before the checks, and compiled() has no ASSERT that could
  // leave the test in between.
  uint32_t &limit = g_vk.props.limits.maxDescriptorSetUniformBuffersDynamic;
  const uint32_t saved = limit;
  limit = 4;
  pf_fs_options o;
  // Seven buffers against a limit of four, listed out of order so that the outcome cannot lean on
  // a sorted list.
  o.ubo = {19, 1, 18, 0, 16, 3, 2};
  testing::internal::CaptureStderr();
  program_rec *p = compiled(pf_result(0, pf_vs(0)), pf_result(1, pf_fs(o), 0, 0xf));
  const std::string log = testing::internal::GetCapturedStderr();
  limit = saved;
  EXPECT_TRUE(p->dyn_offsets);
  std::vector<uint32_t> dynamic, fixed;
  for (int i = 0; i < p->nbindings; i++) {
    // Set 1 holds the fragment stage's bindings, the only ones this test is about.
    if (p->bindings[i].set != 1) continue;
    if (p->bindings[i].type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC) dynamic.push_back(p->bindings[i].binding);
    if (p->bindings[i].type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER) fixed.push_back(p->bindings[i].binding);
  }
  std::sort(dynamic.begin(), dynamic.end());
  std::sort(fixed.begin(), fixed.end());
  // The choice does not simply take the lowest numbers: of 0, 1, 2, 3, 16, 18 and 19 the four
  // dynamic ones are 2, 3, 16 and 18. Both lists were sorted above, so the order inside the record
  // is not checked.
  EXPECT_EQ(dynamic, (std::vector<uint32_t>{2, 3, 16, 18}));
  EXPECT_EQ(fixed, (std::vector<uint32_t>{0, 1, 19}));
  EXPECT_EQ(testsupport::count(log, "[vk] set reuse: 4 dynamic uniform buffers allowed; a program with 4 dynamic, 3 "
                                    "left static\n"),
            1)
      << log;
  // Building a pipeline lets the validation layer compare the mixed layout with what the shader
  // declares.
  built(pf_key(p, VK_FORMAT_R8G8B8A8_UNORM, 37));
}

// Checks which set layouts a program has with and without a geometry stage, and that the push
// ranges of two stages can lie side by side in one layout.
TEST_F(PipeBuild, LayoutsHoldTheStagesSetsAndPushRanges) {
  // A geometry program: sets 0, 1, the empty 2 and 3; no push range.
  program_rec *g = compiled(pf_result(0, pf_vs(0)), pf_result(1, pf_fs({}), 0, 0xf), pf_result(2, pf_gs(), 1, 1));
  for (int i = 0; i < 4; i++) EXPECT_NE(g->set_layouts[i], VK_NULL_HANDLE) << i;
  // Without one: two sets. The push ranges come from the results and must
  // cover what the shaders declare (the layer checks it at creation).
  pf_fs_options o;
  o.push_colour = true;
  o.push_base = 32;
  // The vertex stage's 8 words take bytes 0 to 31, so the fragment stage's 4 words start at byte
  // 32.
  program_rec *p = compiled(pf_result(0, pf_vs(0, nullptr, 8), 0, 0, 8), pf_result(1, pf_fs(o), 0, 0xf, 4, 32));
  EXPECT_NE(p->set_layouts[1], VK_NULL_HANDLE);
  EXPECT_EQ(p->set_layouts[2], VK_NULL_HANDLE);
  built(pf_key(p, VK_FORMAT_R8G8B8A8_UNORM, 37));
}

// ---- translation through the translator ---------------------------------------------

maxwell_fixture fixture(const char *name) {
  maxwell_fixture f;
  std::string err;
  // Only an EXPECT, since a function that returns a value cannot use ASSERT. After a failed load
  // the caller goes on with whatever is in `f`, and the test is already marked as failed.
  EXPECT_TRUE(maxwell_fixture_load(std::string(VELL_SHADER_FIXTURES) + "/" + name, f, err)) << err;
  return f;
}

// Feeds the translator one bad stage at a time and checks the message, the record's state and how
// far the work had got.
TEST_F(PipeBuild, TranslationFailuresStopAtTheStageThatFailed) {
  const maxwell_fixture vs = fixture("vs_position_fixups.mxw"), bad_vs = fixture("vs_unknown_load.mxw");
  const maxwell_fixture fs = fixture("fs_colour.mxw"), bad_gs = fixture("gs_bad_header.mxw");
  struct row {
    const char *name;
    const maxwell_fixture *vs, *fs, *gs;
    const char *line;
    // Tells whether p->fs is set after the failure. It is when the vertex stage fails but not when
    // the geometry stage does, so a bad geometry stage ends the work before the fragment stage is
    // translated.
    bool fs_translated;
  } rows[] = {
      {"a vertex stage that fails", &bad_vs, &fs, nullptr,
       "[shader] VS translate failed: unknown instruction 8000000000070000 at 0x10 (code ", true},
      {"a geometry stage that fails", &vs, &fs, &bad_gs,
       "[shader] GS translate failed: geometry output topology 2 (code ", false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    program_rec *p = pf_fixture_program(r.vs, r.fs, r.gs);
    // Stored before translating, so a record that ends as failed is destroyed like the others.
    programs_.push_back(p);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(translate_program_now(p));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(testsupport::count(log, r.line), 1) << log;
    // The first count checks the exact message; this one shows that no other stage reported a
    // failure besides it.
    EXPECT_EQ(testsupport::count(log, "translate failed"), 1) << log;
    EXPECT_EQ(p->fs != nullptr, r.fs_translated);
    EXPECT_EQ(rec_state_load(&p->state), REC_FAILED);
    // The translator's global must be null again on the failure path too, so the next translation
    // does not start with this program's data.
    EXPECT_EQ(maxwell_const_data, nullptr);
  }
}

// A program without a fragment stage still needs a fragment module, so translation supplies a
// constant text with an empty main. The program is then compiled and built with no colour target.
TEST_F(PipeBuild, AVertexOnlyProgramGetsTheEmptyFragmentStage) {
  const maxwell_fixture vs = fixture("vs_position_fixups.mxw");
  program_rec *p = pf_fixture_program(&vs, nullptr, nullptr);
  programs_.push_back(p);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(translate_program_now(p));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find("translate failed"), std::string::npos) << log;
  ASSERT_NE(p->fs, nullptr);
  EXPECT_STREQ(p->fs->glsl, "#version 460\nvoid main() {}\n");
  EXPECT_EQ(p->fs->stage, MAXWELL_STAGE_FS);
  // translate_program_now only translates, so the compilation is a separate step here.
  compile_program(p);
  ASSERT_EQ(rec_state_load(&p->state), REC_READY);
  pipe_ci ci;
  pipe_ci_fill(&ci, built(pf_key(p, VK_FORMAT_UNDEFINED, 0, 0)));
  EXPECT_TRUE(ci.raster.rasterizerDiscardEnable);
}

// The translator thread and the build workers take a fixture program from
// "building" to "ready"; its pipeline, resolved as the recorder resolves a
// bound pipeline record, draws.
TEST_F(PipeBuild, AFixtureProgramGoesFromBuildingToReadyAndDraws) {
  // The test is about the threads, so it stops at once when shaders are built synchronously.
  ASSERT_FALSE(sync_shaders());
  const maxwell_fixture vs = fixture("vs_position_fixups.mxw"), fs = fixture("fs_colour.mxw");
  program_rec *p = pf_fixture_program(&vs, &fs, nullptr);
  programs_.push_back(p);
  // Nothing here calls compile_program. The state becomes ready only because the translation job
  // passes the program on to be compiled, which is one of the three jobs counted below.
  run_translate(translate_program, p);
  ASSERT_EQ(wait_state(&p->state), REC_READY);
  EXPECT_EQ(p->fkey.prev_outputs, p->vs->out_mask) << "the fragment key names the vertex outputs";
  pipeline_rec *r = pipeline_rec_new(nullptr);
  pipes_.push_back(r);
  // The key is complete before run_job hands the record over; from then on a worker may read it.
  r->key = pf_key(p, VK_FORMAT_R8G8B8A8_UNORM, 37);
  run_job(build_pipeline, r);
  // There is no wait before this call: pipe_resolve itself has to return the finished pipeline
  // while the job may still be running.
  const VkPipeline pipe = pipe_resolve(r, 1);
  ASSERT_NE(pipe, VK_NULL_HANDLE);
  // A record can be ready before its job has been counted as finished, so the counter gets its own
  // wait, again of at most a minute.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (jobs_pending.load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(jobs_pending.load(), 0);
  // A lower bound, because the counter covers the whole process and other tests may have added to
  // it.
  EXPECT_GE(jobs_done.load(), 3) << "translation, compilation, pipeline";
  EXPECT_GE(shader_workers_started(), 4);

  // The translated fragment stage reads its tint block (set 1, binding 19),
  // which set reuse gave a dynamic offset.
  std::string err;
  vkh_buffer tint;
  ASSERT_TRUE(vkh_buffer_create(vk(), 256, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, tint, err)) << err;
  // Zeroed so that the shader reads defined values; the test does not look at the pixels it draws.
  memset(tint.mapped, 0, 256);
  set_pool sets(vk().device);
  const VkDescriptorSet set1 = sets.make(p, 1, p->set_layouts[1], tint);
  vkh_image img;
  ASSERT_TRUE(vkh_image_create(vk(), VK_FORMAT_R8G8B8A8_UNORM, W, H,
                               VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT, img, err))
      << err;
  ASSERT_TRUE(draw(vk(), r, img, nullptr, nullptr, nullptr,
                   [&](VkCommandBuffer cb) {
                     // Set 1 has one dynamic uniform buffer, and Vulkan wants exactly one offset
                     // for each. It has to be 0 because make() bound the whole buffer.
                     const uint32_t offset = 0;
                     vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, p->layout, 1, 1, &set1, 1, &offset);
                   },
                   err))
      << err;
  vkh_image_destroy(vk(), img);
  vkh_buffer_destroy(vk(), tint);
}

// ---- packed 1x1x1 compute work-groups ------------------------------------------------

// A compute program in the translator's shape: each work-group writes its id
// to the word its id names.
constexpr char kGroupIds[] =
    "#version 460\n"
    "layout(local_size_x_id = 0, local_size_y_id = 1, local_size_z_id = 2) in;\n"
    "layout(std430, set = 0, binding = 5) buffer Out { uint w[]; } out_;\n"
    "void main() {\n"
    "  uvec3 g = gl_WorkGroupID;\n"
    "  uint i = g.x + 128u * (g.y + 16u * g.z);\n"
    "  out_.w[i] = (g.x | (g.y << 8u) | (g.z << 16u)) + 1u + gl_LocalInvocationIndex + gl_LocalInvocationID.y;\n"
    "}\n";

compute_rec *compute_program(const char *text) {
  compute_rec *r = compute_rec_new();
  r->result = pf_result(MAXWELL_STAGE_CS, text);
  // One result in two slots: prog.vs is what the common program code uses. translate_compute
  // leaves a record in the same state, as the last test checks.
  r->prog.vs = r->result;
  // Packing applies to work-groups of one invocation, so the local size has to be 1x1x1 here.
  r->local[0] = r->local[1] = r->local[2] = 1;
  r->label = 0xc0de;
  return r;
}

// Runs the same dispatch through the plain and the packed pipeline and compares the whole output
// buffer for several shapes.
TEST_F(PipeBuild, PackedWorkGroupsComputeWhatTheOnesTheyReplaceCompute) {
  ASSERT_TRUE(cs_fold_on());
  compute_rec *r = compute_program(kGroupIds);
  testing::internal::CaptureStderr();
  run_job(build_compute, r);
  ASSERT_EQ(wait_state(&r->prog.state), REC_READY);
  // Capturing ends right after the wait, so the message has to be written before the state turns
  // ready.
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(testsupport::count(log, "[compute] cs c0de: 1x1x1 workgroups packed\n"), 1) << log;
  ASSERT_NE(r->fold_mod, VK_NULL_HANDLE);

  std::string err;
  // One word for every id the shader can index: 128 by 16 by 4. The highest index the shapes below
  // reach is in 7x9x4: 6 + 128 * (8 + 16 * 3) = 7174 of 8192.
  const size_t words = 128 * 16 * 4;
  vkh_buffer out;
  ASSERT_TRUE(vkh_buffer_create(vk(), words * 4, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, out, err)) << err;
  set_pool sets(vk().device);
  const VkDescriptorSet set0 = sets.make(&r->prog, 0, r->prog.set_layouts[0], out);
  auto dispatch = [&](VkPipeline pipe, uint32_t x, uint32_t y, uint32_t z, std::vector<uint32_t> &got) {
    // Cleared before each run, so a word left by the run before cannot hide a group that did not
    // execute.
    memset(out.mapped, 0, words * 4);
    ASSERT_TRUE(vkh_submit(
        vk(),
        [&](VkCommandBuffer cb) {
          vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, pipe);
          vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_COMPUTE, r->prog.layout, 0, 1, &set0, 0, nullptr);
          vkCmdDispatch(cb, x, y, z);
          // Makes the shader's writes visible to the processor, which reads the mapped buffer
          // right after the submission.
          barrier(cb, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_WRITE_BIT, VK_PIPELINE_STAGE_2_HOST_BIT,
                  VK_ACCESS_2_HOST_READ_BIT);
        },
        err))
        << err;
    const uint32_t *w = static_cast<const uint32_t *>(out.mapped);
    got.assign(w, w + words);
  };
  // The shapes cover a single group, a count below 64, one just over it, exact multiples of 64 and
  // a shape with depth.
  const uint32_t shapes[][3] = {{1, 1, 1}, {5, 3, 2}, {70, 1, 1}, {128, 16, 1}, {7, 9, 4}};
  std::vector<fold_variant *> variants;
  for (const auto &sh : shapes) {
    SCOPED_TRACE(std::to_string(sh[0]) + "x" + std::to_string(sh[1]) + "x" + std::to_string(sh[2]));
    fold_variant *v = new fold_variant{r, sh[0], sh[1], sh[2], VK_NULL_HANDLE, 0};
    variants.push_back(v);
    run_job(build_cs_fold, v);
    ASSERT_EQ(wait_state(&v->state), REC_READY);
    std::vector<uint32_t> plain, packed;
    dispatch(r->pipeline, sh[0], sh[1], sh[2], plain);
    const uint32_t n = sh[0] * sh[1] * sh[2];
    // 64 old groups go into one packed group, rounded up. 70x1x1 gives (70 + 63) / 64 = 2 groups,
    // or 128 invocations, and the 58 beyond the count must return without writing. 7x9x4 is 252
    // groups and gives 4.
    dispatch(v->pipeline, (n + 63) / 64, 1, 1, packed);
    EXPECT_EQ(packed, plain);
    size_t written = 0;
    // The shader adds 1 to every value, so group 0 writes a nonzero word as well. The count of
    // nonzero words is then the number of groups that ran, which keeps two empty buffers from
    // passing as equal.
    for (uint32_t w : plain) written += w != 0;
    EXPECT_EQ(written, n);
  }
  // The variants are not in `pipes_`, so they are destroyed by hand, and before the compute record
  // they point to.
  for (fold_variant *v : variants) {
    vkDestroyPipeline(vk().device, v->pipeline, nullptr);
    delete v;
  }
  vkh_buffer_destroy(vk(), out);
  compute_rec_destroy(r);
}

// A barrier rules out packing, but the program must still become ready with its ordinary pipeline:
// only the packed module is missing.
TEST_F(PipeBuild, WorkGroupsThatShareStateAreNotPacked) {
  std::string text = kGroupIds;
  // Puts the barrier in front of the first statement of main and leaves the rest of the text
  // alone.
  text.replace(text.find("  uvec3 g"), 0, "  barrier();\n");
  compute_rec *r = compute_program(text.c_str());
  testing::internal::CaptureStderr();
  // Called directly and not through run_job, so the state is final on return and needs no wait.
  build_compute(r);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(rec_state_load(&r->prog.state), REC_READY);
  EXPECT_EQ(r->fold_mod, VK_NULL_HANDLE);
  EXPECT_EQ(testsupport::count(log, "[compute] cs c0de: 1x1x1 workgroups not packed (they share state)\n"), 1) << log;
  compute_rec_destroy(r);
}

// Works on text alone and needs no device. The check is a search and not a parse: "barrier(" is
// refused even inside a comment, and a main line in another spelling is refused too. A subgroup
// word is accepted only on an extension line, also when it is the very first word of the text.
TEST(CsFold, RefusesTextsWhoseInvocationsShareStateOrSeeTheirShape) {
  const std::string main = "#version 460\nvoid main() {\n  x = 1;\n}\n";
  const struct {
    const char *name;
    std::string text;
    bool packed;
  } rows[] = {
      {"plain", main, true},
      {"no main line", "void main(){\n}\n", false},
      {"shared memory", "shared uint s[4];\n" + main, false},
      {"a barrier", main + "// barrier(\n", false},
      {"the group count", main + "gl_NumWorkGroups", false},
      {"the global id", main + "gl_GlobalInvocationID", false},
      {"a subgroup builtin", main + "gl_SubgroupSize", false},
      {"the group size", main + "gl_WorkGroupSize", false},
      {"a subgroup extension", "#extension GL_KHR_shader_subgroup_basic : require\n" + main, true},
      {"a subgroup call", main + "subgroupAdd(x)", false},
      {"subgroup at the start", "subgroup\n" + main, false},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    char *out = cs_fold_glsl(r.text.c_str());
    EXPECT_EQ(out != nullptr, r.packed);
    // The returned text belongs to the caller. It is null for a refused text, which free()
    // accepts.
    free(out);
  }
  char *out = cs_fold_glsl(
      "#version 460\nvoid main() {\n  uint a = gl_WorkGroupID.x + gl_LocalInvocationIndex;\n  uvec3 b = "
      "gl_LocalInvocationID;\n}\n");
  ASSERT_NE(out, nullptr);
  // The constants start at id 3 because the local size uses ids 0 to 2. A flat index is split back
  // into a group id: in a 5x3x2 dispatch index 17 gives x = 17 % 5 = 2, y = (17 / 5) % 3 = 0 and z
  // = 17 / 15 = 1. Local ids become 0, since each old group had a single invocation.
  EXPECT_STREQ(out,
               "#version 460\n"
               "layout(constant_id = 3) const uint LG_GX = 1u;\n"
               "layout(constant_id = 4) const uint LG_GY = 1u;\n"
               "layout(constant_id = 5) const uint LG_GZ = 1u;\n"
               "void main() {\n"
               "  uint lg_i = gl_GlobalInvocationID.x;\n"
               "  if (lg_i >= LG_GX * LG_GY * LG_GZ) return;\n"
               "  uvec3 lg_wg = uvec3(lg_i % LG_GX, (lg_i / LG_GX) % LG_GY, lg_i / (LG_GX * LG_GY));\n"
               "  uint a = lg_wg.x + 0u;\n"
               "  uvec3 b = uvec3(0u);\n"
               "}\n");
  free(out);
}

// Translates a good and a bad compute program, on this thread, without compiling either.
TEST_F(PipeBuild, ComputeTranslationKeepsTheResultInBothSlotsOrFails) {
  const maxwell_fixture cs = fixture("cs_guards.mxw");
  compute_rec *r = compute_rec_new();
  EXPECT_TRUE(translate_compute(r, cs.code.data(), cs.limit, 0x77));
  EXPECT_EQ(r->result, r->prog.vs);
  ASSERT_NE(r->result, nullptr);
  EXPECT_NE(r->result->glsl, nullptr);
  // Translation alone does not finish a record: it stays in the building state until build_compute
  // has run.
  EXPECT_EQ(rec_state_load(&r->prog.state), REC_BUILDING);
  compute_rec_destroy(r);

  // The second word is the instruction that the message names. Words are 8 bytes, hence the
  // position 0x8.
  const uint64_t words[] = {0x001f8000fc0007e0ull, 0x8000000000070000ull, 0x50b0000000070f00ull, 0xe2400fffff87000full};
  r = compute_rec_new();
  testing::internal::CaptureStderr();
  // The limit is in bytes, 32 for these four words. The last argument is the label, which the
  // message prints in hexadecimal as 77.
  EXPECT_FALSE(translate_compute(r, words, sizeof words, 0x77));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(testsupport::count(log, "[compute] translate failed: unknown instruction 8000000000070000 at 0x8 (code 77)\n"),
            1)
      << log;
  EXPECT_EQ(rec_state_load(&r->prog.state), REC_FAILED);
  compute_rec_destroy(r);
}

}  // namespace
