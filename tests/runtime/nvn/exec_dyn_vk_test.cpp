// The dynamic-state filter on the runtime's own device (lavapipe, the
// validation layer with synchronization validation, a messenger that fails
// the test on any message), with the recorder thread on: the packets a run
// of draws records, with the filter on and, in a second program, off
// (CORVHOST_VK_STATE_FILTER=0, EXEC_NO_FILTER). A new command buffer from
// the submission ring forgets the shadow.
#include <gtest/gtest.h>

#include <cstdio>

#include "nvn/exec_dyn.h"
#include "nvn/exec_state.h"
#include "nvn/vulkan/vk_context.h"
#include "nvn/vulkan/vk_record.h"
#include "nvn/vulkan/vk_submit.h"
#include "support/vkh_runtime.h"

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

// A frame drawn with the filter and without it gives the same image: this
// needs the draw executor, which records the draws these states serve.
TEST_F(FilterVk, TheSameImageWithAndWithoutTheFilter) {
  GTEST_SKIP() << "needs the draw executor: the frame is drawn and read back once draws reach the device";
}

}  // namespace
