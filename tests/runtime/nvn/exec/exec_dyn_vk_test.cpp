// The dynamic-state filter on the runtime's own device (lavapipe, the
// validation layer with synchronization validation, a messenger that fails
// the test on any message), with the recorder thread on: the packets a run
// of draws records, with the filter on and, in a second program, off
// (CORVHOST_VK_STATE_FILTER=0, EXEC_NO_FILTER). A new command buffer from
// the submission ring forgets the shadow. A frame of draws whose states go
// through the filter gives the image of the same draws with every state
// recorded before each.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "nvn/exec/exec_dyn.h"
#include "nvn/exec/exec_state.h"
#include "nvn/exec/exec_pass.h"
#include "nvn/vulkan/device/vk_context.h"
#include "nvn/vulkan/shaders/vk_pipe_build.h"
#include "nvn/vulkan/shaders/vk_pipe_ci.h"
#include "nvn/vulkan/record/vk_rec_cmds.h"
#include "nvn/vulkan/record/vk_record.h"
#include "nvn/vulkan/submit/vk_submit.h"
#include "support/vkh_runtime.h"
#include "runtime/nvn/vulkan/shaders/vk_pipe_fixture.h"

// The settings file's binding lines belong to the input bindings.
void bind_settings_load(const char *, const char *) {}
void bind_settings_save(FILE *) {}

namespace {

#ifdef EXEC_NO_FILTER
constexpr bool kFilter = false;
#else
constexpr bool kFilter = true;
#endif

struct device {
  vkh_context vk;
  std::string error;
  bool ok = false;
};

device &dev() {
  static device *d = [] {
    auto *t = new device;
    t->ok = vkh_runtime_init(t->vk, t->error);
    if (t->ok) rec_init(0);
    return t;
  }();
  return *d;
}

uint64_t packets_since(void) {
  rec_stats r{};
  rec_stats_take(&r);
  return r.packets;
}

// The states of one draw; `x` moves the viewport.
int one_draw(float x) {
  VkCommandBuffer cmd = vk_cmd();
  int states = 0;
  if (g_vk.dyn_vertex && g_vk.cmd_set_vertex_input) {
    vertex_input_desc d{};
    d.attr_mask = 1;
    d.binding_mask = 1;
    d.attr_fmt[0] = VK_FORMAT_R32G32B32A32_SFLOAT;
    d.stride[0] = 16;
    ss_vertex_input(cmd, &d);
    states++;
  }
  ss_depth_test(cmd, true);
  ss_depth_write(cmd, true);
  ss_depth_compare(cmd, VK_COMPARE_OP_LESS_OR_EQUAL);
  ss_stencil_test(cmd, false);
  ss_stencil_face(cmd, 0, {0, 0, 0, VK_COMPARE_OP_ALWAYS, 0xFF, 0xFF, 0});
  const float blend[4] = {0, 0, 0, 1};
  ss_blend_constants(cmd, blend);
  ss_cull_mode(cmd, VK_CULL_MODE_NONE);
  ss_front_face(cmd, VK_FRONT_FACE_COUNTER_CLOCKWISE);
  ss_topology(cmd, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP);
  ss_primitive_restart(cmd, false);
  ss_depth_bias_enable(cmd, false);
  ss_depth_bias(cmd, 0.0f, 0.0f, 0.0f);
  set_viewport(x, 0, 64, 64, 0, 1);
  apply_scissor();
  return states + 4 + 4 + 1 + 3 + 2 + 1 + 2;
}

class FilterVk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!dev().ok) GTEST_SKIP() << dev().error;
    ASSERT_TRUE(rec_on()) << "these tests count the recorder's packets";
    st_defaults();
    st.scissors[0] = {0, 0, 64, 64};
    renderer_flush();
  }
};

TEST_F(FilterVk, UnchangedStateRecordsNoPackets) {
  vk_cmd();  // begins the command buffer
  packets_since();
  const int n = one_draw(0);
  EXPECT_EQ(packets_since(), uint64_t(n));
  one_draw(0);
  one_draw(0);
  EXPECT_EQ(packets_since(), kFilter ? 0u : uint64_t(2 * n));
  one_draw(8);
  EXPECT_EQ(packets_since(), kFilter ? 1u : uint64_t(n));
  // The next submission's command buffer holds none of it.
  renderer_flush();
  vk_cmd();
  packets_since();
  one_draw(8);
  EXPECT_EQ(packets_since(), uint64_t(n));
  renderer_flush();
}

// One draw of the frame: a full-screen triangle in a viewport, clipped by
// scissor 0, in a push-constant colour, with the raster state that can
// remove it.
struct frame_draw {
  float vx, vy, vw, vh;
  st_scissor scissor;
  VkCullModeFlags cull;
  VkFrontFace front;
  float colour[4];
};

const frame_draw kFrame[] = {
    {0, 0, 32, 32, {0, 0, 64, 64}, VK_CULL_MODE_NONE, VK_FRONT_FACE_COUNTER_CLOCKWISE, {1, 0, 0, 1}},
    {0, 0, 32, 32, {0, 0, 64, 64}, VK_CULL_MODE_NONE, VK_FRONT_FACE_COUNTER_CLOCKWISE, {0, 1, 0, 1}},
    {32, 0, 32, 32, {0, 0, 64, 64}, VK_CULL_MODE_NONE, VK_FRONT_FACE_COUNTER_CLOCKWISE, {0, 0, 1, 1}},
    {32, 32, 32, 32, {0, 0, 64, 64}, VK_CULL_MODE_BACK_BIT, VK_FRONT_FACE_COUNTER_CLOCKWISE, {1, 1, 1, 1}},
    {32, 32, 32, 32, {0, 0, 64, 64}, VK_CULL_MODE_BACK_BIT, VK_FRONT_FACE_CLOCKWISE, {1, 1, 0, 1}},
    {0, 32, 32, 0, {0, 0, 64, 64}, VK_CULL_MODE_NONE, VK_FRONT_FACE_COUNTER_CLOCKWISE, {0, 1, 1, 1}},
    {0, 32, 32, 32, {8, 40, 16, 16}, VK_CULL_MODE_NONE, VK_FRONT_FACE_COUNTER_CLOCKWISE, {1, 0, 1, 1}},
    {0, 32, 32, 32, {8, 40, 16, 16}, VK_CULL_MODE_NONE, VK_FRONT_FACE_COUNTER_CLOCKWISE, {0, 0, 0, 1}},
};

constexpr uint32_t kSize = 64;

struct frame_pipeline {
  program_rec *program = nullptr;
  pipeline_rec *pipeline = nullptr;
};

frame_pipeline make_frame_pipeline() {
  frame_pipeline f;
  pf_fs_options o;
  o.push_colour = true;
  maxwell_result *vs = pf_result(MAXWELL_STAGE_VS, pf_vs(0));
  maxwell_result *fs = pf_result(MAXWELL_STAGE_FS, pf_fs(o), 0, 0xf, 4, 0);
  f.program = pf_program(vs, fs);
  compile_program(f.program);
  if (rec_state_load(&f.program->state) != REC_READY) return f;
  const pipeline_key k = pf_key(f.program, VK_FORMAT_R8G8B8A8_UNORM, 37);
  f.pipeline = pipeline_rec_new(&k);
  build_pipeline(f.pipeline);
  return f;
}

// Draws the frame into `target` in one submission and waits for it. With
// `filtered` the states go through the shadow, as the draw path records
// them; otherwise each is recorded before every draw. Returns the packets
// recorded.
uint64_t draw_frame(const frame_pipeline &f, vkh_image &target, bool filtered) {
  VkCommandBuffer cmd = vk_cmd();
  packets_since();
  VkRenderingAttachmentInfo att{};
  att.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
  att.imageView = target.view;
  att.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
  att.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
  att.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  VkRenderingInfo ri{};
  ri.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
  ri.renderArea = {{0, 0}, {kSize, kSize}};
  ri.layerCount = 1;
  ri.colorAttachmentCount = 1;
  ri.pColorAttachments = &att;
  rec_CmdBeginRendering(cmd, &ri);
  ss_forget();  // as every pass begin does
  const float blend[4] = {0, 0, 0, 0};
  const ss_stencil face{VK_STENCIL_OP_KEEP, VK_STENCIL_OP_KEEP, VK_STENCIL_OP_KEEP, VK_COMPARE_OP_ALWAYS, 0xFF, 0xFF, 0};
  const bool dyn_vertex = g_vk.dyn_vertex && g_vk.cmd_set_vertex_input;
  const vertex_input_desc no_input{};
  for (const frame_draw &d : kFrame) {
    st.scissors[0] = d.scissor;
    if (filtered) {
      ss_bind_pipeline(cmd, f.pipeline);
      if (dyn_vertex) ss_vertex_input(cmd, &no_input);
      ss_depth_test(cmd, false);
      ss_depth_write(cmd, false);
      ss_depth_compare(cmd, VK_COMPARE_OP_ALWAYS);
      ss_stencil_test(cmd, false);
      ss_stencil_face(cmd, 0, face);
      ss_stencil_face(cmd, 1, face);
      ss_blend_constants(cmd, blend);
      ss_cull_mode(cmd, d.cull);
      ss_front_face(cmd, d.front);
      ss_topology(cmd, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST);
      ss_primitive_restart(cmd, false);
      ss_depth_bias_enable(cmd, false);
      ss_depth_bias(cmd, 0, 0, 0);
      set_viewport(d.vx, d.vy, d.vw, d.vh, 0, 1);
      apply_scissor();
    } else {
      rec_CmdBindPipelineObj(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, f.pipeline);
      if (dyn_vertex) set_vertex_input(cmd, &no_input);
      rec_CmdSetDepthTestEnable(cmd, VK_FALSE);
      rec_CmdSetDepthWriteEnable(cmd, VK_FALSE);
      rec_CmdSetDepthCompareOp(cmd, VK_COMPARE_OP_ALWAYS);
      rec_CmdSetStencilTestEnable(cmd, VK_FALSE);
      for (VkStencilFaceFlags faces : {VK_STENCIL_FACE_FRONT_BIT, VK_STENCIL_FACE_BACK_BIT}) {
        rec_CmdSetStencilOp(cmd, faces, VK_STENCIL_OP_KEEP, VK_STENCIL_OP_KEEP, VK_STENCIL_OP_KEEP,
                            VK_COMPARE_OP_ALWAYS);
        rec_CmdSetStencilCompareMask(cmd, faces, 0xFF);
        rec_CmdSetStencilWriteMask(cmd, faces, 0xFF);
        rec_CmdSetStencilReference(cmd, faces, 0);
      }
      rec_CmdSetBlendConstants(cmd, blend);
      rec_CmdSetCullMode(cmd, d.cull);
      rec_CmdSetFrontFace(cmd, d.front);
      rec_CmdSetPrimitiveTopology(cmd, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST);
      rec_CmdSetPrimitiveRestartEnable(cmd, VK_FALSE);
      rec_CmdSetDepthBiasEnable(cmd, VK_FALSE);
      rec_CmdSetDepthBias(cmd, 0, 0, 0);
      const VkViewport vp = vk_viewport_of(d.vx, d.vy, d.vw, d.vh, 0, 1);
      rec_CmdSetViewport(cmd, 0, 1, &vp);
      VkRect2D sc;
      scissor_rect(&sc);
      rec_CmdSetScissor(cmd, 0, 1, &sc);
    }
    rec_CmdPushConstants(cmd, f.program->layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof d.colour, d.colour);
    rec_CmdDraw(cmd, 3, 1, 0, 0);
  }
  rec_CmdEndRendering(cmd);
  const uint64_t packets = packets_since();
  renderer_flush();
  return packets;
}

std::string pixel_at(const std::vector<uint8_t> &img, uint32_t x, uint32_t y) {
  const uint8_t *p = &img[4 * (y * kSize + x)];
  char b[32];
  snprintf(b, sizeof b, "(%u,%u) %02x%02x%02x%02x", x, y, p[0], p[1], p[2], p[3]);
  return b;
}

// A frame drawn with its states through the filter gives the image of the
// same frame with every state recorded before each draw, in fewer packets;
// with the filter off, in as many. The reference is checked against the
// draws themselves, so that two equally wrong images cannot pass.
TEST_F(FilterVk, TheSameImageWithAndWithoutTheFilter) {
  rec_set_pipe_resolver(pipe_resolve);
  const frame_pipeline f = make_frame_pipeline();
  ASSERT_NE(f.pipeline, nullptr) << "the frame's program did not compile";
  ASSERT_EQ(rec_state_load(&f.pipeline->state), REC_READY);
  vkh_image reference, filtered;
  std::string err;
  const VkImageUsageFlags usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
  ASSERT_TRUE(vkh_image_create(dev().vk, VK_FORMAT_R8G8B8A8_UNORM, kSize, kSize, usage, reference, err)) << err;
  ASSERT_TRUE(vkh_image_create(dev().vk, VK_FORMAT_R8G8B8A8_UNORM, kSize, kSize, usage, filtered, err)) << err;
  const uint64_t all = draw_frame(f, reference, false);
  const uint64_t through = draw_frame(f, filtered, true);
  if (kFilter)
    EXPECT_LT(through, all) << "repeated states are left out";
  else
    EXPECT_EQ(through, all) << "every state is recorded";
  std::vector<uint8_t> a(4 * kSize * kSize), b(a.size());
  ASSERT_TRUE(vkh_image_download(dev().vk, reference, a.data(), a.size(), err)) << err;
  ASSERT_TRUE(vkh_image_download(dev().vk, filtered, b.data(), b.size(), err)) << err;
  // The reference: the second draw over the first, the third beside it, one
  // of the two cull tests drawn, the zero-height viewport a one-pixel row,
  // the scissor keeping the last draw inside its square.
  struct probe {
    uint32_t x, y;
    uint32_t rgba, or_rgba;
  } probes[] = {
      {4, 4, 0x00FF00FF, 0},          {40, 4, 0x0000FFFF, 0}, {40, 40, 0xFFFFFFFF, 0xFFFF00FF},
      {4, 32, 0x00FFFFFF, 0},         {16, 32, 0x00FFFFFF, 0}, {4, 40, 0x00000000, 0},
      {16, 48, 0x000000FF, 0},        {30, 50, 0x00000000, 0},
  };
  for (const probe &p : probes) {
    const uint8_t *q = &a[4 * (p.y * kSize + p.x)];
    const uint32_t got = uint32_t(q[0]) << 24 | uint32_t(q[1]) << 16 | uint32_t(q[2]) << 8 | q[3];
    EXPECT_TRUE(got == p.rgba || (p.or_rgba && got == p.or_rgba)) << "the reference frame at " << pixel_at(a, p.x, p.y);
  }
  size_t differ = 0;
  std::string first;
  for (uint32_t y = 0; y < kSize; y++)
    for (uint32_t x = 0; x < kSize; x++)
      if (memcmp(&a[4 * (y * kSize + x)], &b[4 * (y * kSize + x)], 4) != 0) {
        if (!differ) first = pixel_at(a, x, y) + " against " + pixel_at(b, x, y);
        differ++;
      }
  EXPECT_EQ(differ, 0u) << "first: " << first;
  vkh_image_destroy(dev().vk, reference);
  vkh_image_destroy(dev().vk, filtered);
  pipeline_rec_destroy(f.pipeline);
  program_rec_destroy(f.program);
}

}  // namespace
