// The dynamic-state filter, the viewport rules and the vertex-input
// descriptions. The recorder's functions are replaced here by ones that
// note each call, so the test sees exactly which states a run of draws
// records. Built twice: with the filter (default) and with
// CORVHOST_VK_STATE_FILTER=0 (EXEC_NO_FILTER).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "nvn/exec/exec_dyn.h"
#include "nvn/exec/exec_state.h"
#include "nvn/vulkan/record/vk_rec_cmds.h"
#include "nvn/vulkan/submit/vk_submit.h"

namespace {

// One noted call: a label and the arguments as doubles, so integers, floats and handles fit in one
// comparable vector. A double holds every 32-bit integer and the small handle values used here
// exactly, so comparing with EXPECT_EQ loses nothing.
struct rec_call {
  std::string what;
  std::vector<double> args;
};
// Calls in the order they were made. Nothing empties the list between draws, so a test clears it
// just before the part it wants to measure.
std::vector<rec_call> g_calls;
VkCommandBuffer const kCmd = reinterpret_cast<VkCommandBuffer>(uintptr_t(0xC0DE));
VkCommandBuffer g_cmd_seen = VK_NULL_HANDLE;

// Appends the call and remembers its command buffer. g_cmd_seen keeps the latest one, so checking
// it after a draw speaks for the last call, not for each.
void note(const char *what, VkCommandBuffer cb, std::vector<double> args = {}) {
  g_cmd_seen = cb;
  g_calls.push_back({what, std::move(args)});
}

// Calls per label, with their order and arguments dropped. A label that was never noted has no
// entry, so comparing the whole map with an expected one also proves that no other state was
// recorded.
std::map<std::string, int> counts() {
  std::map<std::string, int> m;
  for (const rec_call &c : g_calls) m[c.what]++;
  return m;
}

}  // namespace

// The draws' command buffer is always open here.
VkCommandBuffer vk_cmd_open = kCmd;
VkCommandBuffer vk_cmd_begin(void) { return kCmd; }
// Notes the first viewport alone, whatever the count says; the count is noted too, so a call with
// more than one would still show in the arguments.
void rec_CmdSetViewport(VkCommandBuffer cb, uint32_t first, uint32_t count, const VkViewport *v) {
  note("viewport", cb, {double(first), double(count), v->x, v->y, v->width, v->height, v->minDepth, v->maxDepth});
}
void rec_CmdSetScissor(VkCommandBuffer cb, uint32_t first, uint32_t count, const VkRect2D *r) {
  note("scissor", cb, {double(first), double(count), double(r->offset.x), double(r->offset.y), double(r->extent.width),
                       double(r->extent.height)});
}
// The descriptions themselves are not noted, just how many there are. A changed stride therefore
// shows as one more call with the same arguments, while the contents are checked by the
// VertexInput test.
void rec_CmdSetVertexInputEXT(VkCommandBuffer cb, uint32_t nb, const VkVertexInputBindingDescription2EXT *,
                              uint32_t na, const VkVertexInputAttributeDescription2EXT *) {
  note("vertex input", cb, {double(nb), double(na)});
}
void rec_CmdBindPipelineObj(VkCommandBuffer cb, VkPipelineBindPoint bp, const void *o) {
  note("pipeline", cb, {double(bp), double(reinterpret_cast<uintptr_t>(o))});
}
void rec_CmdSetDepthTestEnable(VkCommandBuffer cb, VkBool32 v) { note("depth test", cb, {double(v)}); }
void rec_CmdSetDepthWriteEnable(VkCommandBuffer cb, VkBool32 v) { note("depth write", cb, {double(v)}); }
void rec_CmdSetDepthCompareOp(VkCommandBuffer cb, VkCompareOp v) { note("depth compare", cb, {double(v)}); }
void rec_CmdSetStencilTestEnable(VkCommandBuffer cb, VkBool32 v) { note("stencil test", cb, {double(v)}); }
void rec_CmdSetStencilOp(VkCommandBuffer cb, VkStencilFaceFlags f, VkStencilOp a, VkStencilOp b, VkStencilOp c,
                         VkCompareOp d) {
  note("stencil op", cb, {double(f), double(a), double(b), double(c), double(d)});
}
void rec_CmdSetStencilCompareMask(VkCommandBuffer cb, VkStencilFaceFlags f, uint32_t m) {
  note("stencil compare mask", cb, {double(f), double(m)});
}
void rec_CmdSetStencilWriteMask(VkCommandBuffer cb, VkStencilFaceFlags f, uint32_t m) {
  note("stencil write mask", cb, {double(f), double(m)});
}
void rec_CmdSetStencilReference(VkCommandBuffer cb, VkStencilFaceFlags f, uint32_t r) {
  note("stencil reference", cb, {double(f), double(r)});
}
void rec_CmdSetBlendConstants(VkCommandBuffer cb, const float c[4]) {
  note("blend constants", cb, {c[0], c[1], c[2], c[3]});
}
void rec_CmdSetCullMode(VkCommandBuffer cb, VkCullModeFlags m) { note("cull", cb, {double(m)}); }
void rec_CmdSetFrontFace(VkCommandBuffer cb, VkFrontFace f) { note("front face", cb, {double(f)}); }
void rec_CmdSetPrimitiveTopology(VkCommandBuffer cb, VkPrimitiveTopology t) { note("topology", cb, {double(t)}); }
void rec_CmdSetPrimitiveRestartEnable(VkCommandBuffer cb, VkBool32 v) { note("restart", cb, {double(v)}); }
void rec_CmdSetDepthBiasEnable(VkCommandBuffer cb, VkBool32 v) { note("bias enable", cb, {double(v)}); }
void rec_CmdSetDepthBias(VkCommandBuffer cb, float constant, float clamp, float slope) {
  note("bias", cb, {constant, clamp, slope});
}
void rec_CmdBindIndexBuffer(VkCommandBuffer cb, VkBuffer b, VkDeviceSize o, VkIndexType t) {
  note("index buffer", cb, {double(reinterpret_cast<uintptr_t>(b)), double(o), double(t)});
}
// Notes the first buffer and offset of the range, which is the whole of it when the count is 1.
void rec_CmdBindVertexBuffers(VkCommandBuffer cb, uint32_t first, uint32_t count, const VkBuffer *b,
                              const VkDeviceSize *o) {
  note("vertex buffer", cb, {double(first), double(count), double(reinterpret_cast<uintptr_t>(b[0])), double(o[0])});
}

// Notes the first set, the sets and every dynamic offset; counts the bind
// where the recorder's binds are counted.
void rec_CmdBindDescriptorSets(VkCommandBuffer cb, VkPipelineBindPoint bp, VkPipelineLayout layout, uint32_t first,
                               uint32_t count, const VkDescriptorSet *sets, uint32_t noff, const uint32_t *offsets) {
  // Apart from the test's own notes, this counter is the one thing a bind changes here. Without
  // it, a bind made outside ss_draw_sets would leave no trace, and the step that binds elsewhere
  // could not expect both sets again.
  g_rec_set_binds++;
  std::vector<double> args{double(bp), double(reinterpret_cast<uintptr_t>(layout)), double(first)};
  for (uint32_t i = 0; i < count; i++) args.push_back(double(reinterpret_cast<uintptr_t>(sets[i])));
  // The shift by one keeps offset 0 apart from a handle or a first set of 0: offset 0 becomes -1
  // and 256 becomes -257, so every offset is negative and every other argument is not.
  for (uint32_t i = 0; i < noff; i++) args.push_back(-double(offsets[i]) - 1);
  note("sets", cb, std::move(args));
}

namespace {

#ifdef EXEC_NO_FILTER
constexpr bool kFilter = false;
#else
constexpr bool kFilter = true;
#endif

struct viewport_row {
  const char *name;
  float x, y, w, h, n, f;
  VkViewport want;
};

// The flip moves the origin to y + height and negates the height: y 0 with height 720 gives y 720
// and height -720. The same sum turns y 50 with height -100 into y -50 and height 100. The
// replacement of sizes comes before the flip, which is why height 0 at y 20 ends as y 21 and
// height -1.
TEST(Viewport, FlippedWithWidthAndHeightRules) {
  const viewport_row rows[] = {
      {"full target", 0, 0, 1280, 720, 0, 1, {0, 720, 1280, -720, 0, 1}},
      {"height 0 becomes 1 at y + 1", 10, 20, 30, 0, 0, 1, {10, 21, 30, -1, 0, 1}},
      {"negative width becomes 1", 0, 0, -5, 10, 0, 1, {0, 10, 1, -10, 0, 1}},
      {"width 0 becomes 1", 0, 0, 0, 10, 0, 1, {0, 10, 1, -10, 0, 1}},
      {"negative height stays, so the image is upright", 0, 50, 10, -100, 0, 1, {0, -50, 10, 100, 0, 1}},
      {"depth range clamped to 0..1", 0, 0, 8, 8, -0.5f, 2.0f, {0, 8, 8, -8, 0, 1}},
      {"depth range kept inside", 0, 0, 8, 8, 0.25f, 0.75f, {0, 8, 8, -8, 0.25f, 0.75f}},
  };
  for (const viewport_row &r : rows) {
    SCOPED_TRACE(r.name);
    const VkViewport v = vk_viewport_of(r.x, r.y, r.w, r.h, r.n, r.f);
    // Exact comparison is sound because all the numbers in the rows, 0.25 and 0.75 included, have
    // exact float values.
    EXPECT_EQ(v.x, r.want.x);
    EXPECT_EQ(v.y, r.want.y);
    EXPECT_EQ(v.width, r.want.width);
    EXPECT_EQ(v.height, r.want.height);
    EXPECT_EQ(v.minDepth, r.want.minDepth);
    EXPECT_EQ(v.maxDepth, r.want.maxDepth);
  }
}

// The output arrays are packed: entry i belongs to the i-th set bit of the mask, not to bit i.
// Attribute bits 0, 3 and 31 land in a[0], a[1] and a[2], and binding bits 0, 5 and 16 in b[0],
// b[1] and b[2].
TEST(VertexInput, DescriptionsFollowTheMasksInOrder) {
  vertex_input_desc d{};
  d.attr_mask = 1u | 1u << 3 | 1u << 31;
  d.binding_mask = 1u | 1u << 5 | 1u << 16;
  d.attr_fmt[0] = VK_FORMAT_R32G32B32_SFLOAT, d.attr_off[0] = 0, d.attr_binding[0] = 0;
  d.attr_fmt[3] = VK_FORMAT_R8G8B8A8_UNORM, d.attr_off[3] = 12, d.attr_binding[3] = 5;
  d.attr_fmt[31] = VK_FORMAT_R32G32B32A32_SFLOAT, d.attr_off[31] = 0, d.attr_binding[31] = 16;
  d.attr_fmt[4] = VK_FORMAT_R8_UNORM;  // not in the mask
  // Binding 5 has a divisor and so must come out per instance. Bindings 0 and 16 keep divisor 0,
  // which means per vertex, and the stride of 0 on binding 16 must pass through unchanged.
  d.stride[0] = 16, d.stride[5] = 4, d.divisor[5] = 3, d.stride[16] = 0;
  // Sized for the highest bits in use, binding 16 and location 31.
  VkVertexInputBindingDescription2EXT b[17];
  VkVertexInputAttributeDescription2EXT a[32];
  uint32_t nb = 0, na = 0;
  vertex_input_build(&d, b, &nb, a, &na);
  // The counts are asserted first because entries past them were never written and would hold
  // garbage.
  ASSERT_EQ(na, 3u);
  ASSERT_EQ(nb, 3u);
  EXPECT_EQ(a[0].location, 0u);
  EXPECT_EQ(a[1].location, 3u);
  EXPECT_EQ(a[1].binding, 5u);
  EXPECT_EQ(a[1].format, VK_FORMAT_R8G8B8A8_UNORM);
  EXPECT_EQ(a[1].offset, 12u);
  EXPECT_EQ(a[2].location, 31u);
  EXPECT_EQ(a[2].binding, 16u);
  for (uint32_t i = 0; i < 3; i++) EXPECT_EQ(a[i].sType, VK_STRUCTURE_TYPE_VERTEX_INPUT_ATTRIBUTE_DESCRIPTION_2_EXT);
  EXPECT_EQ(b[0].binding, 0u);
  EXPECT_EQ(b[0].stride, 16u);
  EXPECT_EQ(b[0].inputRate, VK_VERTEX_INPUT_RATE_VERTEX);
  // The divisor stored for binding 0 is 0, yet the description carries 1.
  EXPECT_EQ(b[0].divisor, 1u);
  EXPECT_EQ(b[1].binding, 5u);
  EXPECT_EQ(b[1].inputRate, VK_VERTEX_INPUT_RATE_INSTANCE);
  EXPECT_EQ(b[1].divisor, 3u);
  EXPECT_EQ(b[2].binding, 16u);
  EXPECT_EQ(b[2].stride, 0u);
  EXPECT_EQ(b[2].inputRate, VK_VERTEX_INPUT_RATE_VERTEX);
}

// The states one draw sets, with one value changed by `v`.
struct draw_state {
  float vp_x = 0;
  int32_t scissor_w = 100;
  // Goes to the front face; the back face's reference stays at 9.
  uint32_t stencil_ref = 1;
  float bias_constant = 0.5f;
  VkDeviceSize vb_offset = 0;
  uint32_t vi_stride = 16;
};

// The address itself is what the pipeline call notes, so RecordedValuesAreTheOnesAsked can look
// for 0x5000.
const pipeline_rec *const kPipeline = reinterpret_cast<const pipeline_rec *>(uintptr_t(0x5000));
const VkBuffer kBuffer = reinterpret_cast<VkBuffer>(uintptr_t(0xB0F));

// Sets every state each time, changed or not, as a draw that knows nothing of the previous one.
// Which of these calls reach the recorder is then up to the filter alone.
void one_draw(const draw_state &s) {
  ss_bind_pipeline(kCmd, kPipeline);
  vertex_input_desc d{};
  d.attr_mask = 1;
  d.binding_mask = 1;
  d.stride[0] = s.vi_stride;
  ss_vertex_input(kCmd, &d);
  ss_depth_test(kCmd, true);
  ss_depth_write(kCmd, false);
  ss_depth_compare(kCmd, VK_COMPARE_OP_LESS);
  ss_stencil_test(kCmd, true);
  // Three stencil operations, the compare operation, two masks and the reference. Each face is
  // passed as a whole, and one changed member makes all four calls of that face necessary again.
  ss_stencil_face(kCmd, 0, {0, 1, 2, 3, 0xFF, 0x0F, int32_t(s.stencil_ref)});
  ss_stencil_face(kCmd, 1, {0, 1, 2, 3, 0xFF, 0x0F, 9});
  const float blend[4] = {0.1f, 0.2f, 0.3f, 0.4f};
  ss_blend_constants(kCmd, blend);
  ss_cull_mode(kCmd, VK_CULL_MODE_BACK_BIT);
  ss_front_face(kCmd, VK_FRONT_FACE_CLOCKWISE);
  ss_topology(kCmd, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST);
  ss_primitive_restart(kCmd, false);
  ss_depth_bias_enable(kCmd, true);
  ss_depth_bias(kCmd, s.bias_constant, 0.0f, 2.0f);
  set_viewport(s.vp_x, 0, 1280, 720, 0, 1);
  // apply_scissor takes no rectangle and reads st, so the scissor has to be stored before the
  // call.
  st.scissors[0] = {0, 0, s.scissor_w, 50};
  apply_scissor();
  ss_index_buffer(kCmd, kBuffer, 256, VK_INDEX_TYPE_UINT16);
  // Two bindings with separate offsets, so a change to binding 0 must not record binding 16 again.
  ss_vertex_buffer(kCmd, 0, kBuffer, s.vb_offset);
  ss_vertex_buffer(kCmd, 16, kBuffer, 4096);
}

// What one draw records when everything is new: the stencil faces take
// four calls each.
constexpr int kAllStates = 1 + 1 + 4 + 8 + 1 + 3 + 2 + 1 + 1 + 1 + 3;

// The renderer state, the filter's shadow and the noted calls are globals that outlive a test.
// Resetting them makes the first draw of each test record everything, whichever test ran before.
class Filter : public ::testing::Test {
 protected:
  void SetUp() override {
    st_defaults();
    ss_forget();
    // Cleared last, so that nothing noted during the two resets is counted.
    g_calls.clear();
  }
};

TEST_F(Filter, RepeatedDrawsRecordOnlyWhatChanged) {
  // Ties the macro this test was built with to the switch the code under test reports; if they
  // disagreed, every expectation below would be for the wrong mode.
  EXPECT_EQ(ss_enabled(), kFilter);
  draw_state s;
  one_draw(s);
  // 26 calls: pipeline, vertex input, three depth states and the stencil test, eight for the two
  // stencil faces, blend constants, cull, front face, topology, restart, bias enable, bias,
  // viewport, scissor, the index buffer and two vertex buffers.
  EXPECT_EQ(int(g_calls.size()), kAllStates);
  EXPECT_EQ(g_cmd_seen, kCmd);
  g_calls.clear();
  one_draw(s);
  EXPECT_EQ(int(g_calls.size()), kFilter ? 0 : kAllStates);
  // One change each: the viewport, the scissor, the front face's reference,
  // the bias values, vertex binding 0, the vertex input.
  struct change {
    void (*apply)(draw_state &);
    // The exact calls expected with the filter on; a label missing here must not occur.
    std::map<std::string, int> want;
  } changes[] = {
      {[](draw_state &d) { d.vp_x = 4; }, {{"viewport", 1}}},
      {[](draw_state &d) { d.scissor_w = 99; }, {{"scissor", 1}}},
      {[](draw_state &d) { d.stencil_ref = 2; },
       {{"stencil op", 1}, {"stencil compare mask", 1}, {"stencil write mask", 1}, {"stencil reference", 1}}},
      {[](draw_state &d) { d.bias_constant = -8.0f; }, {{"bias", 1}}},
      {[](draw_state &d) { d.vb_offset = 64; }, {{"vertex buffer", 1}}},
      {[](draw_state &d) { d.vi_stride = 20; }, {{"vertex input", 1}}},
  };
  for (const change &c : changes) {
    // Starts from the defaults, so t differs from the s drawn before it in a single field.
    draw_state t;
    c.apply(t);
    g_calls.clear();
    one_draw(t);
    if (kFilter)
      EXPECT_EQ(counts(), c.want);
    else
      EXPECT_EQ(int(g_calls.size()), kAllStates);
    // Puts the shadow back to s. Without this, the scissor step would also record the viewport
    // going from 4 back to 0.
    one_draw(s);  // back
  }
  // A new command buffer (or pass) records everything again.
  ss_forget();
  // Clears the notes of the loop's last draw; the shadow is already forgotten, so the same s must
  // now record all 26 calls.
  g_calls.clear();
  one_draw(s);
  EXPECT_EQ(int(g_calls.size()), kAllStates);
}

TEST_F(Filter, RecordedValuesAreTheOnesAsked) {
  one_draw(draw_state{});
  // Later calls overwrite earlier ones of the same label. That is why the stencil reference below
  // is the back face's 9 and the vertex buffer is binding 16 with offset 4096.
  std::map<std::string, std::vector<double>> last;
  for (const rec_call &c : g_calls) last[c.what] = c.args;
  EXPECT_EQ(last["viewport"], (std::vector<double>{0, 1, 0, 720, 1280, -720, 0, 1}));
  EXPECT_EQ(last["scissor"], (std::vector<double>{0, 1, 0, 0, 100, 50}));
  // Constant, clamp and slope, in the recorder's order. All three have exact float values, so they
  // equal the double literals.
  EXPECT_EQ(last["bias"], (std::vector<double>{0.5, 0, 2}));
  EXPECT_EQ(last["stencil reference"], (std::vector<double>{VK_STENCIL_FACE_BACK_BIT, 9}));
  EXPECT_EQ(last["index buffer"], (std::vector<double>{double(0xB0F), 256, VK_INDEX_TYPE_UINT16}));
  EXPECT_EQ(last["vertex buffer"], (std::vector<double>{16, 1, double(0xB0F), 4096}));
  EXPECT_EQ(last["pipeline"], (std::vector<double>{VK_PIPELINE_BIND_POINT_GRAPHICS, double(0x5000)}));
}

// Sets 0 and 1 of consecutive draws: a leading set that is still bound as
// it was is left out, and anything that may have disturbed the bindings (a
// bind made elsewhere, a new command buffer, another layout) binds both again.
// Offsets are noted as -(offset + 1), after the sets.
TEST_F(Filter, DrawSetsBindOnlyWhatIsNotStillBound) {
  auto set = [](uintptr_t v) { return reinterpret_cast<VkDescriptorSet>(v); };
  const VkPipelineLayout la = reinterpret_cast<VkPipelineLayout>(uintptr_t(0x1A)),
                         lb = reinterpret_cast<VkPipelineLayout>(uintptr_t(0x1B));
  const uint32_t offs[3] = {256, 512, 768};
  const uint32_t offs2[3] = {256, 512, 1024};
  const uint32_t offs3[3] = {0, 512, 768};
  const double G = VK_PIPELINE_BIND_POINT_GRAPHICS;
  // One draw and what may happen around it. Set 0 uses the first offset and set 1 the other two,
  // which is why a change in the first rebinds both sets and a change in the others rebinds set 1
  // alone.
  struct step {
    const char *name;
    VkPipelineLayout layout;
    uintptr_t s0, s1;
    const uint32_t *offsets;  // one of set 0's, two of set 1's
    int between;              // 1: a bind elsewhere, 2: a new command buffer, 3: the draw's own set 2
    std::vector<double> filtered;  // what is noted with the filter on ({} for nothing)
  };
  // The rows are one sequence and cannot be reordered: each expectation depends on what the rows
  // before it left bound. In the third row set 1 goes from 0x20 to 0x21, so the bind starts at set
  // 1 and carries offsets 512 and 768, noted as -513 and -769.
  const step steps[] = {
      {"first draw binds both", la, 0x10, 0x20, offs, 0, {G, 0x1A, 0, 0x10, 0x20, -257, -513, -769}},
      {"the same again binds nothing", la, 0x10, 0x20, offs, 0, {}},
      {"another set 1 binds set 1 alone", la, 0x10, 0x21, offs, 0, {G, 0x1A, 1, 0x21, -513, -769}},
      {"another offset of set 1 binds set 1", la, 0x10, 0x21, offs2, 0, {G, 0x1A, 1, 0x21, -513, -1025}},
      {"another offset of set 0 binds both", la, 0x10, 0x21, offs3, 0, {G, 0x1A, 0, 0x10, 0x21, -1, -513, -769}},
      {"another set 0 binds both", la, 0x11, 0x21, offs3, 0, {G, 0x1A, 0, 0x11, 0x21, -1, -513, -769}},
      {"the draw's own set 2 keeps them", la, 0x11, 0x21, offs3, 3, {}},
      {"a bind elsewhere binds both", la, 0x11, 0x21, offs3, 1, {G, 0x1A, 0, 0x11, 0x21, -1, -513, -769}},
      {"a new command buffer binds both", la, 0x11, 0x21, offs3, 2, {G, 0x1A, 0, 0x11, 0x21, -1, -513, -769}},
      {"another layout binds both", lb, 0x11, 0x21, offs3, 0, {G, 0x1B, 0, 0x11, 0x21, -1, -513, -769}},
  };
  for (const step &t : steps) {
    SCOPED_TRACE(t.name);
    if (t.between == 1) {
      const VkDescriptorSet other = set(0x99);
      // Goes straight to the recorder, past ss_draw_sets, and replaces set 0 under another layout,
      // so neither set may be assumed bound any more.
      rec_CmdBindDescriptorSets(kCmd, VK_PIPELINE_BIND_POINT_GRAPHICS, lb, 0, 1, &other, 0, nullptr);
    } else if (t.between == 2) {
      ss_forget();
    }
    // Drops the note of the bind elsewhere, leaving just what ss_draw_sets records.
    g_calls.clear();
    const VkDescriptorSet sets[2] = {set(t.s0), set(t.s1)};
    ss_draw_sets(kCmd, t.layout, sets, t.offsets, 1, 3);
    if (t.between == 3) {
      const VkDescriptorSet chunks = set(0x77);
      rec_CmdBindDescriptorSets(kCmd, VK_PIPELINE_BIND_POINT_GRAPHICS, t.layout, 2, 1, &chunks, 0, nullptr);
      // The set 2 bind above goes through the same counted function as a bind elsewhere. This
      // call, made right after it, declares that sets 0 and 1 survived, so the second ss_draw_sets
      // must record nothing.
      ss_draw_sets_kept();
      g_calls.clear();
      ss_draw_sets(kCmd, t.layout, sets, t.offsets, 1, 3);
    }
    std::vector<double> want = t.filtered;
    // With the filter off, the row's own expectation does not apply and is rebuilt from its
    // inputs.
    if (!kFilter) {
      // Unfiltered, every call binds both sets with all offsets.
      want = {G, double(reinterpret_cast<uintptr_t>(t.layout)), 0, double(t.s0), double(t.s1)};
      for (int i = 0; i < 3; i++) want.push_back(-double(t.offsets[i]) - 1);
    }
    if (want.empty()) {
      EXPECT_TRUE(g_calls.empty());
    } else {
      // Must stop the test on failure, since g_calls[0] is read next.
      ASSERT_EQ(g_calls.size(), 1u);
      EXPECT_EQ(g_calls[0].what, "sets");
      EXPECT_EQ(g_calls[0].args, want);
    }
  }
}

}  // namespace
