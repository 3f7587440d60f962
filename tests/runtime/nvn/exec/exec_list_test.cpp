// The command-list walk and the execution state. Lists are recorded through
// the real command-buffer entry points, then walked; the whole execution
// state is compared with what the records should have set, so a write to
// any other field shows. The parts the walk hands work to are not built yet;
// their stand-ins note each call, which the tests read.
#include <gtest/gtest.h>

#include <functional>

#include "exec_test_fixture.h"
#include "core/loader/gamelib.h"
#include "nvn/api/nvn_cmd.h"
#include "nvn/api/nvn_program.h"
#include "nvn/exec/exec_alias.h"
#include "nvn/exec/exec_interp.h"
#include "nvn/vulkan/submit/vk_frame_state.h"
#include "nvn/vulkan/submit/vk_submit.h"

// Nothing of the loader or the game library is needed here.
uint64_t loader_find_symbol(const char *) { return 0; }
const char *loader_symbol_at(uint64_t, uint64_t *) { return nullptr; }
const corvgame_tables_t *gamelib_tables(void) { return nullptr; }
// The texture records are the test's own; a view's format is read from them.
uint32_t texture_host_format(const texture_host *t) { return t ? t->format : 0; }

// The submission ring and the executor's switches, as the walk sees them.
thread_local const char *wait_why = nullptr;
int g_submits = 0, g_flushes = 0;
const char *g_flush_why = nullptr;
void vk_submit_extra(VkSemaphore, VkSemaphore) { g_submits++; }
void renderer_flush(void) {
  g_flushes++;
  // Taken at the moment of the flush: wait_why is a thread-local that may hold something else by
  // the time a test reads it.
  g_flush_why = wait_why;
}

// The clear notes its call as the stand-in does, and keeps the state it ran
// with.
exec_state g_seen_in_clear;
void clear(int target, int colour_type, const void *colour, uint32_t channel_mask, bool depth, float depth_value,
           bool stencil, uint32_t stencil_value, uint32_t stencil_mask) {
  // The copy has to be taken here, during the call: a texture clear swaps the targets and scissor
  // in st only for the clear and puts them back afterwards.
  g_seen_in_clear = st;
  uint32_t d;
  // Keeps the exact bits of the float, so clear_of() can restore the value without rounding. 0.75f
  // travels as 0x3F400000.
  memcpy(&d, &depth_value, 4);
  // Packs nine arguments into the four words a noted call holds. The target goes through uint32_t
  // first, because target -1 would otherwise sign-extend over the colour type in the upper half.
  // Target 1 with type 2 gives 0x200000001.
  exec_ph_note("clear", uint64_t(uint32_t(target)) | uint64_t(uint32_t(colour_type)) << 32,
               reinterpret_cast<uint64_t>(colour), uint64_t(channel_mask) | uint64_t(depth) << 32 | uint64_t(stencil) << 33,
               uint64_t(d) | uint64_t(stencil_value & 0xFF) << 32 | uint64_t(stencil_mask & 0xFF) << 40);
}

// Frame interpolation's list hook, set as interpolation sets it: opens a
// frame when asked to.
bool g_open_frame = false;
// Handles in the order the hook saw them. Nothing here empties it between tests, so a test that
// reads it clears it first.
std::vector<uint64_t> g_submitted;
static bool list_submitted(uint64_t handle) {
  g_submitted.push_back(handle);
  return g_open_frame;
}
// The comma expression installs the hook during static initialisation, before a test runs. The
// constant's own value is just true and serves to give the assignment a place to run.
const bool g_list_hook_set = (g_interp_list_hook = list_submitted, true);

namespace {

using ext::calls;
using ext::names;

// Names the field of the execution state at a byte offset, for messages.
std::string field_at(size_t off) {
  // One named start offset. No size is kept, so a field is taken to reach up to the next entry of
  // the table.
  struct f {
    size_t at;
    const char *name;
  };
#define F(x) {offsetof(exec_state, x), #x}
  // The search below keeps the last entry that starts at or before the offset, so the entries must
  // stand in order of rising offset. A member left out would have its bytes reported under the
  // entry before it.
  static const f fields[] = {F(colour), F(colour_view), F(colour_has_view), F(colour_count), F(depth), F(depth_view),
                             F(depth_has_view), F(targets_changed), F(program), F(blend), F(channel_mask),
                             F(colour_state), F(depth_stencil), F(multisample), F(polygon), F(polygon_offset_factor),
                             F(polygon_offset_units), F(polygon_offset_clamp), F(attribs), F(attrib_count),
                             F(streams), F(stream_count), F(vertex_buffers), F(uniform), F(storage), F(textures),
                             F(images), F(texture_pool), F(sampler_pool), F(viewports), F(scissors), F(depth_ranges),
                             F(blend_colour), F(stencil_ref), F(stencil_write_mask), F(stencil_compare_mask),
                             F(primitive_restart), F(primitive_restart_index), F(copy_row_stride),
                             F(copy_image_stride)};
#undef F
  // Stays "?" when the offset lies before the first entry's field.
  const char *name = "?";
  size_t base = 0;
  for (const f &x : fields)
    if (x.at <= off) name = x.name, base = x.at;
  // The remainder counts bytes, not elements: a difference in the first byte of blend_colour[2] is
  // reported as "blend_colour +8".
  return std::string(name) + " +" + std::to_string(off - base);
}

// Every differing byte, by field.
std::string state_diff(const exec_state &got, const exec_state &want) {
  // Goes over raw bytes, as the memcmp in the tests does, so whatever makes that comparison fail
  // also appears here, padding included.
  const uint8_t *a = reinterpret_cast<const uint8_t *>(&got), *b = reinterpret_cast<const uint8_t *>(&want);
  std::string d;
  int n = 0;
  // Stops after 12 differing bytes to keep the message readable. Bytes are printed in decimal, so
  // one wrong 32-bit value can take up four entries.
  for (size_t i = 0; i < sizeof(exec_state) && n < 12; i++)
    if (a[i] != b[i]) {
      d += " [" + field_at(i) + ": " + std::to_string(a[i]) + " != " + std::to_string(b[i]) + "]";
      n++;
    }
  return d;
}

// Resets the global state and returns a copy of it. Callers use both effects: st is fresh for the
// walk, and the copy is the expected value they then edit.
exec_state defaults() {
  ext::fresh_state();
  return st;
}

// Starts each test from a fresh state, with no replay running and no aliases counted. The last
// matters to depth clears, which resolve aliases only when naliases is not zero.
class Exec : public ::testing::Test {
 protected:
  ext::lists L;
  void SetUp() override {
    ext::fresh_state();
    g_interp_replaying = 0;
    naliases = 0;
  }
  // A test that leaves early through a failed ASSERT may not have reset the flag itself; a replay
  // left on would make later walks skip dispatches, fences and buffer writes.
  void TearDown() override { g_interp_replaying = 0; }
  // Wraps the recording function in begin and end and returns the finished list's handle. That
  // handle is what exec_list, backend_execute and CallCommands take, and cmd_at() turns it into
  // the list's first record.
  uint64_t record(const std::function<void(ext::lists &)> &f) {
    L.begin();
    f(L);
    return L.end();
  }
};

// Game objects the state rows refer to.
uint8_t g_program_record[64], g_texture_pool_record[16], g_sampler_pool_record[16];
// The tests compare these by address. The second is smaller than the first, so that output with a
// size in it, such as the clear log, shows which target was meant.
texture_host g_tex[4] = {ext::texture(37, 1280, 720), ext::texture(37, 640, 360), ext::texture(53, 1280, 720),
                         ext::texture(25, 64, 64)};

// One scenario: a recording and the edits it should cause. want starts from the defaults, so a
// field it leaves alone is required to keep its default value.
struct state_row {
  const char *name;
  std::function<void(ext::lists &)> record;
  std::function<void(exec_state &)> want;
};

// Byte 0 is the target index, here 3; all eight bytes, the index included, are what the state
// stores.
const uint8_t kBlend[8] = {3, 5, 6, 7, 8, 2, 3, 0};
const uint8_t kMs[24] = {1, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 1, 1, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0};

// Builds the table for ScriptedListsSetTheStateFields. Besides plain values, the rows probe the
// ends of each slot array, counts wider than 32 bits and first slots that wrap. To cover a new
// state record, add a row with the record and each field it sets.
std::vector<state_row> state_rows() {
  std::vector<state_row> rows;
  auto add = [&](const char *n, std::function<void(ext::lists &)> r, std::function<void(exec_state &)> w) {
    rows.push_back({n, std::move(r), std::move(w)});
  };
  add("bind program", [](ext::lists &l) { l.cb("BindProgram", {l.object(g_program_record)}); },
      [](exec_state &s) { s.program = reinterpret_cast<program_host *>(g_program_record); });
  add("blend state goes to the target its byte 0 names",
      [](ext::lists &l) { l.cb("BindBlendState", {l.bytes(kBlend, 8)}); },
      [](exec_state &s) { memcpy(s.blend[3], kBlend, 8); });
  // There are eight blend slots and the index is reduced to them: 11 modulo 8 is 3. Without that,
  // the record would write beyond the array.
  add("blend state of target 11 lands on target 3",
      [](ext::lists &l) {
        uint8_t b[8];
        memcpy(b, kBlend, 8);
        b[0] = 11;
        l.cb("BindBlendState", {l.bytes(b, 8)});
      },
      [](exec_state &s) {
        memcpy(s.blend[3], kBlend, 8);
        // Only the slot number is reduced. The stored bytes stay as recorded, so byte 0 still
        // reads 11.
        s.blend[3][0] = 11;
      });
  add("channel mask, colour, depth-stencil, multisample and polygon states",
      [](ext::lists &l) {
        l.cb("BindChannelMaskState", {l.data<uint32_t>({0x0000F7F3})});
        l.cb("BindColorState", {l.data<uint8_t>({0x05, 3, 8, 0x77})});
        l.cb("BindDepthStencilState", {l.data<uint8_t>({1, 0, 4, 1, 0x31, 0x22, 0x33, 0x44})});
        l.cb("BindMultisampleState", {l.bytes(kMs, 24)});
        l.cb("BindPolygonState", {l.data<uint8_t>({2, 0, 1, 4})});
      },
      [](exec_state &s) {
        s.channel_mask = 0x0000F7F3;
        // The array literals are compound literals, which GCC and Clang accept in C++ as an
        // extension; each lives until the end of its memcpy.
        memcpy(s.colour_state, (uint8_t[]){0x05, 3, 8, 0x77}, 4);
        memcpy(s.depth_stencil, (uint8_t[]){1, 0, 4, 1, 0x31, 0x22, 0x33, 0x44}, 8);
        memcpy(s.multisample, kMs, 24);
        memcpy(s.polygon, (uint8_t[]){2, 0, 1, 4}, 4);
      });
  add("vertex attributes and streams",
      [](ext::lists &l) {
        l.cb("BindVertexAttribState", {3, l.data<uint32_t>({0x2C, 0x2A25, 0x41E})});
        l.cb("BindVertexStreamState", {2, l.data<uint32_t>({20, 0, 12, 1})});
      },
      [](exec_state &s) {
        s.attrib_count = 3;
        s.attribs[0] = 0x2C, s.attribs[1] = 0x2A25, s.attribs[2] = 0x41E;
        s.stream_count = 2;
        // Each stream is two words. streams[0][1] is recorded as 0, which is already the default,
        // so it needs no line here.
        s.streams[0][0] = 20, s.streams[1][0] = 12, s.streams[1][1] = 1;
      });
  add("20 attributes keep 16; a new count replaces the old one",
      [](ext::lists &l) {
        std::vector<uint32_t> a(20);
        for (int i = 0; i < 20; i++) a[i] = 0x100u + i;
        // 80 bytes are 20 attributes of four bytes. The last four, 0x110 to 0x113, must be
        // dropped, not written into the fields behind the array.
        l.cb("BindVertexAttribState", {20, l.bytes(a.data(), 80)});
        l.cb("BindVertexStreamState", {1, l.data<uint32_t>({8, 0})});
        // Only bit 32 of this count is set, so as a 32-bit count it is 0. It must not be clamped
        // to the maximum, which would ask for entries from the null array passed with it.
        l.cb("BindVertexStreamState", {0x100000000ull, 0});
      },
      [](exec_state &s) {
        s.attrib_count = 16;
        for (int i = 0; i < 16; i++) s.attribs[i] = 0x100u + i;
        // A new count replaces the count alone: the stream bound earlier keeps its stride of 8
        // though stream_count is now 0.
        s.streams[0][0] = 8;
        s.stream_count = 0;
      });
  add("vertex buffers 14 and 15 of four from 14",
      [](ext::lists &l) {
        // Four buffers from slot 14 would fill 14 to 17, but the last slot is 15, so the entries
        // at 0xC0 and 0xD0 are dropped.
        l.cb("BindVertexBuffers", {14, 4, l.data<uint64_t>({0xA0, 1, 0xB0, 2, 0xC0, 3, 0xD0, 4})});
        l.cb("BindVertexBuffer", {3, 0x5000, 0x40});
      },
      [](exec_state &s) {
        s.vertex_buffers[14] = {0xA0, 1};
        s.vertex_buffers[15] = {0xB0, 2};
        s.vertex_buffers[3] = {0x5000, 0x40};
      });
  add("uniform buffers 16 and 17 of four from 16; stage 6 changes nothing",
      [](ext::lists &l) {
        // A stage has 18 uniform slots, 0 to 17, so two of the four entries fit. Stages run from 0
        // to 5, which makes the next call's stage 6 the first invalid one.
        l.cb("BindUniformBuffers", {1, 16, 4, l.data<uint64_t>({0x10, 16, 0x20, 32, 0x30, 48, 0x40, 64})});
        l.cb("BindUniformBuffers", {6, 0, 1, l.data<uint64_t>({0x99, 1})});
        l.cb("BindUniformBuffer", {5, 0, 0x777, 256});
      },
      [](exec_state &s) {
        s.uniform[1][16] = {0x10, 16};
        s.uniform[1][17] = {0x20, 32};
        s.uniform[5][0] = {0x777, 256};
      });
  add("a first slot so large that it wraps adds nothing",
      [](ext::lists &l) {
        // Slot ~0 plus 1 wraps to 0. A check made only on the sum would let the second entry,
        // {0x20, 32}, land in slot 0. In the texture call below it is the third entry that would
        // wrap to 0.
        l.cb("BindUniformBuffers", {0, ~0ull, 2, l.data<uint64_t>({0x10, 16, 0x20, 32})});
        l.cb("BindTextures", {1, ~0ull - 1, 3, l.data<uint64_t>({1, 2, 3})});
      },
      [](exec_state &) {});
  add("storage buffers, textures and images stop at their last slot",
      [](ext::lists &l) {
        // The limits show in what survives: 16 storage slots, 32 textures and 8 images per stage.
        // Each of the three array calls runs one entry past its end and must lose just that entry.
        l.cb("BindStorageBuffers", {0, 15, 2, l.data<uint64_t>({0x100, 8, 0x200, 9})});
        l.cb("BindTextures", {4, 30, 3, l.data<uint64_t>({0x11, 0x22, 0x33})});
        l.cb("BindTexture", {1, 5, 0x100005});
        l.cb("BindImages", {2, 7, 2, l.data<uint64_t>({0x44, 0x55})});
        l.cb("BindImage", {5, 0, 0x66});
      },
      [](exec_state &s) {
        s.storage[0][15] = {0x100, 8};
        s.textures[4][30] = 0x11, s.textures[4][31] = 0x22;
        s.textures[1][5] = 0x100005;
        s.images[2][7] = 0x44;
        s.images[5][0] = 0x66;
      });
  add("pools",
      [](ext::lists &l) {
        l.cb("SetTexturePool", {l.object(g_texture_pool_record)});
        l.cb("SetSamplerPool", {l.object(g_sampler_pool_record)});
      },
      [](exec_state &s) {
        s.texture_pool = reinterpret_cast<texture_pool_host *>(g_texture_pool_record);
        s.sampler_pool = reinterpret_cast<sampler_pool_host *>(g_sampler_pool_record);
      });
  add("viewports 15 of two from 15, scissors, depth ranges",
      [](ext::lists &l) {
        l.cb("SetViewports", {15, 2, l.data<float>({1, 2, 3, 4, 5, 6, 7, 8})});
        // The single form takes no slot number and always writes slot 0, as do SetScissor and
        // SetDepthRange below.
        l.cb("SetViewport", {10, 20, 300, 400});
        l.cb("SetScissors", {1, 1, l.data<int32_t>({-5, 6, 70, 80})});
        l.cb("SetScissor", {0, 0, 100, 50});
        l.cb("SetDepthRanges", {2, 1, l.data<float>({0.25f, 0.75f})});
        // The far value 2.0 is expected back unchanged: the state keeps what was recorded and does
        // not clamp it to 1.
        l.cb("SetDepthRange", {}, {0.5f, 2.0f});
      },
      [](exec_state &s) {
        s.viewports[15] = {1, 2, 3, 4};
        s.viewports[0] = {10, 20, 300, 400};
        s.scissors[1] = {-5, 6, 70, 80};
        s.scissors[0] = {0, 0, 100, 50};
        s.depth_ranges[2] = {0.25f, 0.75f};
        s.depth_ranges[0] = {0.5f, 2.0f};
      });
  add("blend colour, stencil values, primitive restart, polygon offset, copy strides",
      [](ext::lists &l) {
        l.cb("SetBlendColor", {l.data<float>({0.1f, 0.2f, 0.3f, 0.4f})});
        // The face argument is a set of bits: 1 writes index 0, 2 writes index 1, and 3 writes
        // both. So face 2 here changes stencil_ref[1] alone.
        l.cb("SetStencilRef", {2, 7});
        l.cb("SetStencilMask", {3, 0x0F});
        // The value is wider than eight bits on purpose: the state keeps 0x1F0 whole.
        l.cb("SetStencilValueMask", {1, 0x1F0});
        // The index is cut to its low 32 bits, all ones, and so reads back as -1 in the signed
        // field.
        l.cb("SetPrimitiveRestart", {1, 0x1FFFFFFFFull});
        l.cb("SetPolygonOffsetClamp", {}, {1.5f, -2.0f, 0.25f});
        l.cb("SetCopyRowStride", {256});
        l.cb("SetCopyImageStride", {4096});
      },
      [](exec_state &s) {
        memcpy(s.blend_colour, (float[]){0.1f, 0.2f, 0.3f, 0.4f}, 16);
        s.stencil_ref[1] = 7;
        s.stencil_write_mask[0] = s.stencil_write_mask[1] = 0x0F;
        s.stencil_compare_mask[0] = 0x1F0;
        s.primitive_restart = 1;
        s.primitive_restart_index = -1;
        s.polygon_offset_factor = 1.5f, s.polygon_offset_units = -2.0f, s.polygon_offset_clamp = 0.25f;
        s.copy_row_stride = 256, s.copy_image_stride = 4096;
      });
  // The index is stored even with restart switched off, so the two fields do not depend on each
  // other.
  add("primitive restart off keeps its index",
      [](ext::lists &l) { l.cb("SetPrimitiveRestart", {0, 0xFFFF}); },
      [](exec_state &s) { s.primitive_restart_index = 0xFFFF; });
  add("render targets: two colours, a view on the second, a depth target with a view",
      [](ext::lists &l) {
        const uint64_t t = l.data<uint64_t>({l.object(&g_tex[0]), l.object(&g_tex[1])});
        ext::view_obj v{};
        v.mask = 4, v.format = 38;
        ext::view_obj dv{};
        dv.mask = 1, dv.base_level = 2;
        // A null entry means the target has no view, so colour_has_view[0] must stay 0 while the
        // second slot gets its view.
        const uint64_t views = l.data<uint64_t>({0, l.bytes(&v, sizeof v)});
        l.cb("SetRenderTargets", {2, t, views, l.object(&g_tex[2]), l.bytes(&dv, sizeof dv)});
      },
      [](exec_state &s) {
        s.colour_count = 2;
        s.colour[0] = &g_tex[0], s.colour[1] = &g_tex[1];
        ext::view_obj v{};
        v.mask = 4, v.format = 38;
        // The state holds the first 28 bytes of a view object, not all of it, so the expected
        // value copies that many too.
        memcpy(s.colour_view[1], &v, 28);
        s.colour_has_view[1] = 1;
        s.depth = &g_tex[2];
        ext::view_obj dv{};
        dv.mask = 1, dv.base_level = 2;
        memcpy(s.depth_view, &dv, 28);
        s.depth_has_view = 1;
        // The defaults have no targets, so binding any counts as a change.
        s.targets_changed = 1;
      });
  add("records without effect here",
      [](ext::lists &l) {
        // The same seven integers and three floats go to each entry point, whatever it takes.
        // Together with the call check in the test, this shows that these records neither touch
        // the state nor reach a neighbouring part.
        for (const char *n : {"SetAlphaRef", "SetDepthBounds", "SetLineWidth", "SetPointSize", "SetSampleMask",
                              "SetRenderEnable", "ClearBuffer", "DrawArraysIndirect", "DrawElementsIndirect",
                              "DispatchComputeIndirect", "WaitSync", "Barrier", "SignalEvent", "WaitEvent"})
          l.cb(n, {1, 2, 3, 4, 5, 6, 7}, {1.0f, 2.0f, 3.0f});
      },
      [](exec_state &) {});
  return rows;
}

TEST_F(Exec, ScriptedListsSetTheStateFields) {
  for (const state_row &row : state_rows()) {
    SCOPED_TRACE(row.name);
    // Must come before the walk, since it also resets st; each row therefore starts clean and rows
    // can be added or moved freely.
    exec_state want = defaults();
    row.want(want);
    const uint64_t list = record(row.record);
    exec_list(list, 0);
    EXPECT_EQ(memcmp(&st, &want, sizeof st), 0) << state_diff(st, want);
    // Records that only set state must not call out to other parts, so a call noted here is a
    // failure even when the state matches.
    EXPECT_EQ(calls().size(), 0u) << names(calls());
  }
}

TEST_F(Exec, DefaultsAreTheDocumentedOnes) {
  // Fills the state with a value that is no default, so a field st_defaults() forgets to write
  // shows up as 0x5A bytes instead of a lucky zero.
  memset(&st, 0x5A, sizeof st);
  st_defaults();
  for (int i = 0; i < ST_VIEWPORTS; i++) {
    EXPECT_EQ(st.viewports[i].x, 0.0f);
    EXPECT_EQ(st.viewports[i].width, 1280.0f);
    EXPECT_EQ(st.viewports[i].height, 720.0f);
    EXPECT_EQ(st.scissors[i].width, 16384);
    EXPECT_EQ(st.scissors[i].height, 16384);
    EXPECT_EQ(st.depth_ranges[i].near_z, 0.0f);
    EXPECT_EQ(st.depth_ranges[i].far_z, 1.0f);
  }
  EXPECT_EQ(st.channel_mask, 0xFFFFFFFFu);
  for (int f = 0; f < 2; f++) {
    EXPECT_EQ(st.stencil_write_mask[f], 255);
    EXPECT_EQ(st.stencil_compare_mask[f], 255);
    EXPECT_EQ(st.stencil_ref[f], 0);
  }
  const uint8_t ds[8] = {0, 1, 2, 0, 0, 0, 0, 0}, poly[4] = {0, 1, 2, 0}, blend[8] = {0, 2, 1, 2, 1, 1, 1, 0};
  EXPECT_EQ(memcmp(st.depth_stencil, ds, 8), 0);
  EXPECT_EQ(memcmp(st.polygon, poly, 4), 0);
  for (int t = 0; t < 8; t++) EXPECT_EQ(memcmp(st.blend[t], blend, 8), 0) << t;
  const uint8_t zero[24] = {};
  EXPECT_EQ(memcmp(st.colour_state, zero, 4), 0);
  EXPECT_EQ(memcmp(st.multisample, zero, 24), 0);
  EXPECT_EQ(st.program, nullptr);
  EXPECT_EQ(st.colour_count, 0);
  EXPECT_EQ(st.targets_changed, 0);
}

TEST_F(Exec, StateCarriesOverToTheNextListAndDrawsSeeIt) {
  const uint64_t a = record([](ext::lists &l) {
    l.cb("BindProgram", {l.object(g_program_record)});
    l.cb("SetViewport", {1, 2, 3, 4});
  });
  const uint64_t b = record([](ext::lists &l) { l.cb("DrawArrays", {4, 0, 3}); });
  exec_list(a, 0);
  exec_list(b, 0);
  EXPECT_EQ(st.program, reinterpret_cast<program_host *>(g_program_record));
  EXPECT_EQ(st.viewports[0].width, 3.0f);
  const auto c = calls();
  ASSERT_EQ(names(c), "draw");
  // The first word of a noted draw is the address of the record itself, still in command memory,
  // so the test can read the arguments straight from it.
  const cmd_record *r = reinterpret_cast<const cmd_record *>(c[0].a[0]);
  EXPECT_EQ(r->op, uint32_t(CMD_DRAW_ARRAYS));
  EXPECT_EQ(r->a3, 3u);
  EXPECT_EQ(c[0].a[1], 0u);  // not indexed
}

TEST_F(Exec, JumpsIntoHostChunksAndNestedListsReturnToTheirCaller) {
  // A list in 400 bytes of command memory continues behind a jump in a host
  // chunk; the called list's end returns to the caller, whose draw follows.
  ext::lists small;
  nct::guarded_block tiny(400, 0xCD);
  small.cb("Finalize");  // in place of the fixture's own buffer
  small.g.new_cmdbuf();
  small.g.add(tiny.addr(), tiny.size());
  small.begin();
  small.cb("SetScissor", {1, 2, 3, 4});
  small.cb("DrawElements", {4, 1, 6, 0x1234});
  const uint64_t inner = small.end();
  small.begin();
  // Eight viewport records need at least 640 bytes for their 80-byte headers alone, so the list
  // cannot fit into 400 bytes. Each sets slot 0 with x equal to i, so a final x of 7 shows that
  // the walk got through to the last one.
  for (int i = 0; i < 8; i++) small.cb("SetViewport", {uint64_t(i), 0, 10, 10});
  small.cb("CallCommands", {1, small.data<uint64_t>({inner})});
  small.cb("DrawArrays", {5, 0, 4});
  const uint64_t outer = small.end();
  // Guards the premise: if the list still fitted, the rest would pass without a jump into a host
  // chunk being tested.
  ASSERT_NE(cmdbuf_of(small.g.cmdbuf)->chunks, nullptr) << "the list should have outgrown its memory";
  exec_list(outer, 0);
  EXPECT_EQ(st.viewports[0].x, 7.0f);
  // Set only by the called list, so it proves that its state stays in force after the return.
  EXPECT_EQ(st.scissors[0].width, 3);
  const auto c = calls();
  ASSERT_EQ(names(c), "draw draw");
  EXPECT_EQ(reinterpret_cast<const cmd_record *>(c[0].a[0])->a1, 4u);
  EXPECT_EQ(c[0].a[1], 1u);  // indexed
  EXPECT_EQ(reinterpret_cast<const cmd_record *>(c[1].a[0])->a1, 5u);
  // A lower bound, because the number of chunks, and so of jumps, is up to the recorder.
  EXPECT_GE(op_counts[CMD_JUMP], 1u);
  // One end for the called list and one for the caller. A jump goes on with the same list and adds
  // no end.
  EXPECT_EQ(op_counts[CMD_END], 2u);
}

TEST_F(Exec, NestedListsStopAtDepthEight) {
  // List i draws with mode i, then calls list i + 1; ten lists.
  uint64_t next = 0;
  std::vector<uint64_t> handles(10);
  // Built from the last list to the first, because a list must be finished before its handle can
  // be put into the one that calls it. List 9 is made first and calls nothing.
  for (int i = 9; i >= 0; i--) {
    const uint64_t callee = next;
    handles[size_t(i)] = next = record([&](ext::lists &l) {
      l.cb("DrawArrays", {uint64_t(i), 0, 3});
      if (callee) l.cb("CallCommands", {1, l.data<uint64_t>({callee})});
    });
  }
  exec_list(handles[0], 0);
  const auto c = calls();
  std::string modes;
  for (const auto &x : c) modes += std::to_string(reinterpret_cast<const cmd_record *>(x.a[0])->a1);
  // Lists 0 to 8 run at depths 0 to 8. List 8 is not allowed to call further, so mode 9 is
  // missing.
  EXPECT_EQ(modes, "012345678");
  // Called at depth 8 directly, a list runs but calls nothing.
  exec_ph_clear();
  // The second argument is the depth the walk starts at. List 1 draws once, and its call of list 2
  // is ignored.
  exec_list(handles[1], 8);
  EXPECT_EQ(calls().size(), 1u);
}

TEST_F(Exec, AJumpCycleIsCutAfterTenMillionRecordsAcrossNestedLists) {
  // The cycle: handle barrier, draw, scissor, then a jump back to the handle.
  const uint64_t cycle = record([](ext::lists &l) {
    l.cb("DrawArrays", {4, 0, 3});
    l.cb("SetScissor", {0, 0, 1, 1});
  });
  cmd_record *r = cmd_at(cycle);
  while (r->op != CMD_END) r = reinterpret_cast<cmd_record *>(reinterpret_cast<uint8_t *>(r) + r->size);
  // Turns the end record into a jump in place and leaves its size alone. The target is the list's
  // own handle, so each lap repeats the barrier too: barrier, draw, scissor, jump.
  r->op = CMD_JUMP;
  r->a1 = cycle;
  // The caller calls the cycle, then a list that draws with mode 9; the cap
  // counts the records of the whole submitted list, so nothing runs after it.
  const uint64_t after = record([](ext::lists &l) { l.cb("DrawArrays", {9, 0, 3}); });
  // Neither the second callee, mode 9, nor the caller's own draw, mode 8, may show up. Either
  // would mean that the count starts again per list or that the cut ends only the innermost one.
  const uint64_t top = record([&](ext::lists &l) {
    l.cb("CallCommands", {2, l.data<uint64_t>({cycle, after})});
    l.cb("DrawArrays", {8, 0, 3});
  });
  exec_list(top, 0);
  uint64_t visited = 0;
  for (uint64_t n : op_counts) visited += n;
  // The walk stops exactly at the limit: every visited record is counted once, those of nested
  // lists included.
  EXPECT_EQ(visited, 10000000u);
  // The caller's handle barrier and call, then laps of four records.
  const uint64_t laps = (10000000u - 2) / 4;
  // 10000000 less the caller's two records leaves 9999998, which is 2499999 full laps and 2
  // records over. Only full laps reach the jump.
  EXPECT_EQ(op_counts[CMD_JUMP], laps);
  // The 2 records left over are a barrier and a draw, so there is one draw more than there are
  // laps: 2500000.
  EXPECT_EQ(op_counts[CMD_DRAW_ARRAYS], laps + ((10000000u - 2) % 4 >= 2 ? 1 : 0));
  // The stand-in keeps the last calls: all of them draws of the cycle.
  for (const auto &x : calls()) EXPECT_EQ(reinterpret_cast<const cmd_record *>(x.a[0])->a1, 4u) << "a draw after the cap";
}

// A record size of 0, below the header's 80 bytes, or not a multiple of 8
// ends the list there: the damaged record and all after it are skipped.
TEST_F(Exec, ADamagedRecordSizeEndsItsList) {
  // 0 would keep the walk on the same record for ever, and 72 would step into the record's own
  // header. 84 and 100 are larger than the header, so they test the multiple-of-8 rule alone.
  for (uint32_t size : {0u, 72u, 84u, 100u}) {
    SCOPED_TRACE(size);
    ext::fresh_state();
    const uint64_t list = record([](ext::lists &l) {
      l.cb("SetViewport", {1, 1, 1, 1});
      l.cb("SetScissor", {2, 2, 2, 2});
      l.cb("DrawArrays", {4, 0, 3});
    });
    // Skips the barrier every list starts with, which is a bare header of 80 bytes, to reach the
    // viewport record. Its real size then leads to the scissor.
    cmd_record *r = reinterpret_cast<cmd_record *>(reinterpret_cast<uint8_t *>(cmd_at(list)) + 80);
    r = reinterpret_cast<cmd_record *>(reinterpret_cast<uint8_t *>(r) + r->size);  // the scissor
    r->size = size;
    // The message goes to stderr, so the capture must surround just this walk.
    testing::internal::CaptureStderr();
    exec_list(list, 0);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(st.viewports[0].x, 1.0f);
    // The default width shows that the damaged record itself was not carried out; its size is
    // checked before it takes effect.
    EXPECT_EQ(st.scissors[0].width, 16384);
    EXPECT_EQ(calls().size(), 0u);
    EXPECT_NE(log.find("has size " + std::to_string(size) + ": the rest of its list is skipped"), std::string::npos)
        << log;
  }
}

// A record whose size holds less than its payload reads zeros for the rest:
// a blend colour record cut to 8 payload bytes is followed at once by the
// end record, whose header must not become the colour's blue and alpha.
TEST_F(Exec, ARecordShorterThanItsPayloadReadsZerosPastItsEnd) {
  const uint64_t list = record([](ext::lists &l) {
    l.cb("SetBlendColor", {l.data<float>({0.25f, 0.5f, 0.75f, 1.0f})});
  });
  cmd_record *r = reinterpret_cast<cmd_record *>(reinterpret_cast<uint8_t *>(cmd_at(list)) + 80);
  ASSERT_GE(r->size, 96u);
  // 80 bytes of header and 8 of payload leave room for two of the four floats.
  r->size = 88;
  // The shortened size makes the walk land here, inside the old payload, so an end record has to
  // be written at this spot. It overwrites the bytes that used to hold blue and alpha.
  cmd_record *end = reinterpret_cast<cmd_record *>(reinterpret_cast<uint8_t *>(r) + 88);
  end->op = CMD_END;
  end->size = 80;
  exec_list(list, 0);
  EXPECT_EQ(st.blend_colour[0], 0.25f);
  EXPECT_EQ(st.blend_colour[1], 0.5f);
  EXPECT_EQ(st.blend_colour[2], 0.0f);
  EXPECT_EQ(st.blend_colour[3], 0.0f);
}

TEST_F(Exec, TheSameRenderTargetsAgainMarkNoChange) {
  ext::view_obj v{};
  v.mask = 4, v.format = 38;
  // Records one list that sets up to two colour targets and a depth target, with a view on the
  // first. Only the count and the view's format vary, so each comparison below turns on a single
  // difference.
  auto set = [&](uint64_t count, int fmt) {
    return record([&](ext::lists &l) {
      v.format = fmt;
      const uint64_t t = l.data<uint64_t>({l.object(&g_tex[0]), l.object(&g_tex[1])});
      l.cb("SetRenderTargets", {count, t, l.data<uint64_t>({l.bytes(&v, sizeof v), 0}), l.object(&g_tex[2]), 0});
    });
  };
  const uint64_t a = set(2, 38), same = set(2, 38), other_view = set(2, 39), one = set(1, 39);
  exec_list(a, 0);
  EXPECT_EQ(st.targets_changed, 1);
  // Cleared by hand, so the next check sees only what the next list does.
  st.targets_changed = 0;
  exec_list(same, 0);
#ifdef EXEC_PASS_RESTART
  EXPECT_EQ(st.targets_changed, 1) << "CORVHOST_VK_PASS_RESTART marks every change";
  st.targets_changed = 0;
#else
  EXPECT_EQ(st.targets_changed, 0);
#endif
  exec_list(other_view, 0);
  EXPECT_EQ(st.targets_changed, 1);
  st.targets_changed = 0;
  // Keeps format 39 from the list before, so the count going from 2 to 1 is the only difference.
  exec_list(one, 0);
  EXPECT_EQ(st.targets_changed, 1);
  // Lowering the count must also empty the slot that dropped out, or a stale texture pointer would
  // remain in it.
  EXPECT_EQ(st.colour[1], nullptr);
  EXPECT_EQ(st.colour_count, 1);
}

// The records whose effect goes to a part not built yet, and whether a
// replay passes them over.
struct forward_row {
  const char *entry;
  const char *call;
  bool in_replay;
};

TEST_F(Exec, ReplaysPassOverWhatWritesGuestMemoryOrFences) {
  const forward_row rows[] = {
      {"DispatchCompute", "dispatch_compute", false},
      {"CopyBufferToBuffer", "xfer_buffer_to_buffer", false},
      {"CopyTextureToBuffer", "xfer_texture_to_buffer", false},
      {"UpdateUniformBuffer", "xfer_update_uniform", false},
      {"FenceSync", "fence_sync", false},
      {"ReportCounter", "report_counter", false},
      {"DrawArrays", "draw", true},
      {"DrawElements", "draw", true},
      {"CopyBufferToTexture", "xfer_buffer_to_texture", true},
      {"CopyTextureToTexture", "copy_texture", true},
      {"Downsample", "copy_texture", true},
  };
  std::vector<uint8_t> uniform(64, 0x11);
  for (const forward_row &row : rows) {
    // The walk outside a replay comes first and proves that the record does reach its part;
    // without it, silence in the replay would prove nothing.
    for (int replay = 0; replay < 2; replay++) {
      SCOPED_TRACE(std::string(row.entry) + (replay ? " in a replay" : ""));
      exec_ph_clear();
      const uint64_t tex = L.object(&g_tex[3]);
      const uint64_t list = record([&](ext::lists &l) {
        if (!strcmp(row.entry, "UpdateUniformBuffer"))
          l.cb(row.entry, {0x9000, 64, 0, 64, l.bytes(uniform.data(), 64)});
        else if (!strcmp(row.entry, "CopyBufferToTexture"))
          l.cb(row.entry, {0x5000, tex, 0, 0});
        else if (!strcmp(row.entry, "CopyTextureToTexture"))
          l.cb(row.entry, {tex, 0, 0, tex, 0, 0, 3});
        else if (!strcmp(row.entry, "Downsample"))
          l.cb(row.entry, {tex, tex});
        else if (!strcmp(row.entry, "CopyTextureToBuffer"))
          l.cb(row.entry, {tex, 0, 0, 0x9000});
        else
          l.cb(row.entry, {7, 8, 9, 10, 11, 12, 13});
      });
      // Set around the walk only, so that recording is the same in both passes.
      g_interp_replaying = uint8_t(replay);
      exec_list(list, 0);
      g_interp_replaying = 0;
      std::string got = names(calls());
      // Uploads also invalidate the texture snapshots first.
      const std::string call = !strcmp(row.call, "xfer_buffer_to_texture") ? "snapshots_invalidate " + std::string(row.call)
                                                                           : std::string(row.call);
      // A record passed over in a replay must leave no call at all, not even a snapshot
      // invalidation, so the expected string is empty.
      EXPECT_EQ(got, replay && !row.in_replay ? std::string() : call);
    }
  }
  // The dispatch gets its three group counts, a copy its operands and flags.
  const uint64_t tex = L.object(&g_tex[3]);
  const uint64_t list = record([&](ext::lists &l) {
    // Group counts are 32 bits wide: 0x100000002 must arrive as 2.
    l.cb("DispatchCompute", {0x100000002ull, 3, 4});
    l.cb("CopyTextureToTexture", {tex, 0, 0, tex, 0, 0, 0x5});
    l.cb("Downsample", {tex, tex});
  });
  exec_ph_clear();
  exec_list(list, 0);
  const auto c = calls();
  ASSERT_EQ(names(c), "dispatch_compute copy_texture copy_texture");
  EXPECT_EQ(c[0].a[0], 2u);
  EXPECT_EQ(c[0].a[1], 3u);
  EXPECT_EQ(c[0].a[2], 4u);
  EXPECT_EQ(c[1].a[2], 5u);
  // Downsample records no flags of its own; the walk hands it to the texture copy with flags 1,
  // whereas the plain copy above passes on its recorded 0x5.
  EXPECT_EQ(c[2].a[2], 1u);
}

// clear(): target and type in a[0], colour pointer a[1], mask | depth << 32 |
// stencil << 33 in a[2], depth bits | stencil value << 32 | stencil mask << 40 in a[3].
struct clear_seen {
  // The arguments of one clear, unpacked. target is signed, because a depth-stencil clear uses -1
  // for it.
  int32_t target, type;
  uint32_t mask;
  bool depth, stencil;
  float value;
  uint32_t sval, smask;
};
// Undoes the packing in clear(), so the two must change together. For a[0] = 0x200000001 it gives
// target 1 and type 2.
clear_seen clear_of(const exec_ph_call &c) {
  clear_seen s;
  s.target = int32_t(uint32_t(c.a[0]));
  s.type = int32_t(c.a[0] >> 32);
  s.mask = uint32_t(c.a[2]);
  s.depth = c.a[2] >> 32 & 1;
  s.stencil = c.a[2] >> 33 & 1;
  const uint32_t bits = uint32_t(c.a[3]);
  memcpy(&s.value, &bits, 4);
  s.sval = uint32_t(c.a[3] >> 32 & 0xFF);
  s.smask = uint32_t(c.a[3] >> 40 & 0xFF);
  return s;
}

TEST_F(Exec, ColourClearsReachOnlyBoundTargets) {
  const float colour[4] = {0.25f, 0.5f, 0.75f, 1.0f};
  const uint64_t list = record([&](ext::lists &l) {
    const uint64_t t = l.data<uint64_t>({l.object(&g_tex[0]), l.object(&g_tex[1])});
    l.cb("SetRenderTargets", {2, t, 0, 0, 0});
    const uint64_t c = l.bytes(colour, 16);
    l.cb("ClearColor", {2, c, 0xF});           // index 2 of two targets: nothing
    l.cb("ClearColor", {0xFFFFFFFFull, c, 0xF});  // index -1: nothing
    l.cb("ClearColorui", {1, c, 0x7});
  });
  exec_list(list, 0);
  const auto c = calls();
  // Each of the three clears invalidates the snapshots before its index is checked, hence three
  // such calls. Only the last names a bound target and goes on to resolve aliases and clear.
  ASSERT_EQ(names(c), "snapshots_invalidate snapshots_invalidate snapshots_invalidate alias_before_write clear");
  EXPECT_EQ(reinterpret_cast<texture_host *>(c[3].a[0]), &g_tex[1]);
  const clear_seen s = clear_of(c[4]);
  EXPECT_EQ(s.target, 1);
  // The ui entry point gives colour type 2, as does ClearTextureui in the texture clear test.
  EXPECT_EQ(s.type, 2);
  EXPECT_EQ(s.mask, 7u);
  EXPECT_FALSE(s.depth);
  EXPECT_FALSE(s.stencil);
  EXPECT_STREQ(reinterpret_cast<const char *>(c[0].a[1]), "clear-color");
}

#ifdef EXEC_LOG_CLEARS
TEST_F(Exec, ColourClearsAreLoggedWhenAsked) {
  const float colour[4] = {};
  const uint64_t list = record([&](ext::lists &l) {
    l.cb("SetRenderTargets", {2, l.data<uint64_t>({l.object(&g_tex[0]), l.object(&g_tex[1])}), 0, 0, 0});
    l.cb("ClearColor", {1, l.bytes(colour, 16), 0x7});
    l.cb("ClearColor", {5, l.bytes(colour, 16), 0x7});
  });
  testing::internal::CaptureStderr();
  exec_list(list, 0);
  const std::string log = testing::internal::GetCapturedStderr();
  // The comparison is for the whole output, so it also shows that the clear of index 5 logs
  // nothing. f0x25 is format 37 in hexadecimal.
  EXPECT_EQ(log, "[cclear] frame 0 idx 1 640x360 f0x25 mask 0x7\n");
}
#endif

TEST_F(Exec, ATextureClearUsesItsRegionThenPutsTheTargetsBack) {
  const float colour[4] = {1, 0, 0, 1};
  struct row {
    // x, y, z, width, height and depth, in that order: {4, 8, 0, 16, 24, 1} becomes the scissor
    // {4, 8, 16, 24}. The z and depth values have no part in the scissor.
    int32_t region[6];
    st_scissor during;
  } rows[] = {
      {{0, 0, 0, 0, 0, 0}, {0, 0, 16384, 16384}},
      {{4, 8, 0, 16, 0, 1}, {0, 0, 16384, 16384}},  // height 0: the whole texture
      {{4, 8, 0, 16, 24, 1}, {4, 8, 16, 24}},
  };
  for (const row &w : rows) {
    ext::fresh_state();
    const uint64_t set = record([&](ext::lists &l) {
      l.cb("SetRenderTargets", {1, l.data<uint64_t>({l.object(&g_tex[0])}), 0, l.object(&g_tex[2]), 0});
      l.cb("SetScissor", {1, 2, 3, 4});
    });
    exec_list(set, 0);
    // Taken after the setup list and before the clear, so it holds the targets and scissor that
    // the clear must bring back.
    const exec_state before = st;
    // A clear's stand-in notes the state it ran with.
    ext::view_obj v{};
    v.mask = 4, v.format = 39;
    const uint64_t list = record([&](ext::lists &l) {
      l.cb("ClearTextureui", {l.object(&g_tex[3]), l.bytes(&v, sizeof v), l.bytes(w.region, 24), l.bytes(colour, 16), 0});
    });
    // Drops whatever the setup list noted, so the names below belong to the clear alone.
    exec_ph_clear();
    exec_list(list, 0);
    const auto c = calls();
    // The pass is ended twice because the targets change twice: before the clear, to switch to the
    // texture, and after it, to return to the earlier targets.
    ASSERT_EQ(names(c), "snapshots_invalidate alias_before_write vk_end_pass_at clear vk_end_pass_at");
    const clear_seen s = clear_of(c[3]);
    EXPECT_EQ(s.target, 0);
    EXPECT_EQ(s.type, 2);
    EXPECT_EQ(s.mask, 15u);
    // During the clear: one target, the texture with its view, no depth
    // target, the region as scissor 0.
    const exec_state &in = g_seen_in_clear;
    EXPECT_EQ(in.colour_count, 1);
    EXPECT_EQ(in.colour[0], &g_tex[3]);
    EXPECT_EQ(in.colour[1], nullptr);
    EXPECT_EQ(in.colour_has_view[0], 1);
    EXPECT_EQ(memcmp(in.colour_view[0], &v, 28), 0);
    EXPECT_EQ(in.depth, nullptr);
    // Marked as changed so that the clear runs on the swapped-in target and not on a pass still
    // set up for the old ones.
    EXPECT_EQ(in.targets_changed, 1);
    EXPECT_EQ(memcmp(&in.scissors[0], &w.during, sizeof w.during), 0)
        << in.scissors[0].x << " " << in.scissors[0].y << " " << in.scissors[0].width << " " << in.scissors[0].height;
    // After it: everything as before, with the targets marked changed.
    exec_state want = before;
    // The targets are the same as before, but the pass that used them was ended, so the mark must
    // be set for the next draw to begin one again.
    want.targets_changed = 1;
    EXPECT_EQ(memcmp(&st, &want, sizeof st), 0) << state_diff(st, want);
  }
}

TEST_F(Exec, DepthClearsWorkOutTheAspectsAliasesLose) {
  // Aspects given to the alias resolution: 2 depth, 4 stencil.
  struct row {
    // One depth-stencil setup with the aspects that aliases should lose. An aspect counts as lost
    // only if the clear replaces all of it, because otherwise older contents still matter and must
    // be resolved.
    const char *name;
    texture_host depth;
    st_scissor scissor;
    uint32_t view_mask;
    uint16_t base_level, first_layer;
    bool narrow_colour;
    uint64_t depth_mask, stencil_mask;
    uint32_t aspects;
    bool stencil_cleared;
  } rows[] = {
      {"whole, depth and all stencil bits", ext::texture(53, 64, 32), {0, 0, 64, 32}, 0, 0, 0, false, 1, 0xFF, 6, true},
      {"whole, stencil mask 0x7F", ext::texture(53, 64, 32), {0, 0, 64, 32}, 0, 0, 0, false, 1, 0x7F, 2, true},
      {"scissor short by one", ext::texture(53, 64, 32), {0, 0, 63, 32}, 0, 0, 0, false, 1, 0xFF, 0, true},
      {"scissor from -8 covering", ext::texture(53, 64, 32), {-8, -8, 72, 40}, 0, 0, 0, false, 1, 0xFF, 6, true},
      {"view at level 1", ext::texture(53, 64, 32), {0, 0, 64, 32}, 1, 1, 0, false, 1, 0xFF, 0, true},
      {"view of layers from 2", ext::texture(53, 64, 32), {0, 0, 64, 32}, 2, 0, 2, false, 1, 0xFF, 0, true},
      {"view of layers from 0", ext::texture(53, 64, 32), {0, 0, 64, 32}, 2, 0, 0, false, 1, 0xFF, 6, true},
      {"a narrower colour target", ext::texture(53, 64, 32), {0, 0, 64, 32}, 0, 0, 0, true, 1, 0xFF, 0, true},
      {"no stencil in the format", ext::texture(51, 64, 32), {0, 0, 64, 32}, 0, 0, 0, false, 1, 0xFF, 6, false},
      {"no stencil, not whole", ext::texture(51, 64, 32), {0, 0, 8, 8}, 0, 0, 0, false, 1, 0xFF, 4, false},
      {"stencil only", ext::texture(54, 64, 32), {0, 0, 64, 32}, 0, 0, 0, false, 0, 0xFF, 4, true},
  };
  // 32 by 32 against a depth target of 64 by 32: the clear can reach only the area both share, so
  // it no longer covers the whole depth target.
  static texture_host narrow = ext::texture(37, 32, 32);
  for (const row &w : rows) {
    SCOPED_TRACE(w.name);
    ext::fresh_state();
    naliases = 1;
    texture_host depth = w.depth;
    ext::view_obj v{};
    v.mask = w.view_mask, v.base_level = w.base_level, v.first_layer = w.first_layer;
    const uint64_t list = record([&](ext::lists &l) {
      const uint64_t colours = w.narrow_colour ? l.data<uint64_t>({l.object(&narrow)}) : 0;
      // A view mask of 0 in the table stands for no view at all, which is passed as null.
      l.cb("SetRenderTargets", {w.narrow_colour ? 1u : 0u, colours, 0, l.object(&depth), w.view_mask ? l.bytes(&v, 40) : 0});
      // Through uint32_t, a coordinate of -8 is recorded as 0xFFFFFFF8 and must be read back as
      // signed. From -8, a width of 72 ends at 64 and a height of 40 at 32, which just covers the
      // target.
      l.cb("SetScissor", {uint64_t(uint32_t(w.scissor.x)), uint64_t(uint32_t(w.scissor.y)), uint64_t(w.scissor.width),
                          uint64_t(w.scissor.height)});
      l.cb("ClearDepthStencil", {w.depth_mask, 0x1A5, w.stencil_mask}, {0.75f});
    });
    exec_list(list, 0);
    const auto c = calls();
    ASSERT_EQ(names(c), "snapshots_invalidate alias_before_write clear");
    // Mask 0x7F leaves one stencil bit in place, so only depth (2) is lost. A format without
    // stencil has nothing to keep there, so 4 is set even for a partial clear.
    EXPECT_EQ(c[1].a[1], w.aspects);
    const clear_seen s = clear_of(c[2]);
    EXPECT_EQ(s.target, -1);
    EXPECT_EQ(s.depth, w.depth_mask != 0);
    EXPECT_EQ(s.value, 0.75f);
    // Follows both the mask and the format: formats 53 and 54 clear stencil here, while 51 does
    // not, although its row passes mask 0xFF.
    EXPECT_EQ(s.stencil, w.stencil_cleared);
    // 0x1A5 cut to eight bits. The clear above cuts it as well when it packs the call, so this
    // does not tell which side did it.
    EXPECT_EQ(s.sval, 0xA5u);
    EXPECT_EQ(s.smask, uint32_t(w.stencil_mask));
  }
  // Without aliases nothing is resolved; without a depth target nothing is cleared.
  ext::fresh_state();
  naliases = 0;
  texture_host depth = ext::texture(53, 64, 32);
  const uint64_t a = record([&](ext::lists &l) {
    l.cb("SetRenderTargets", {0, 0, 0, l.object(&depth), 0});
    l.cb("ClearDepthStencil", {1, 0, 0}, {1.0f});
  });
  exec_list(a, 0);
  EXPECT_EQ(names(calls()), "snapshots_invalidate clear");
  exec_ph_clear();
  const uint64_t b = record([&](ext::lists &l) {
    l.cb("SetRenderTargets", {0, 0, 0, 0, 0});
    l.cb("ClearDepthStencil", {1, 0, 0}, {1.0f});
  });
  exec_list(b, 0);
  // The invalidation comes before the check for a depth target, so it remains even when there is
  // nothing to clear.
  EXPECT_EQ(names(calls()), "snapshots_invalidate");
}

TEST_F(Exec, ASubmittedListOpensTheFrameCopyAndIsSubmitted) {
  const uint64_t a = record([](ext::lists &l) { l.cb("SetViewport", {5, 5, 5, 5}); });
  const uint64_t b = record([](ext::lists &l) { l.cb("SetViewport", {6, 6, 6, 6}); });
  // Other tests may have left counts and handles behind, so these are reset here. The hook itself
  // stays installed for the whole run.
  g_submits = g_flushes = 0;
  g_submitted.clear();
  g_open_frame = true;
  backend_execute(a);  // opens a frame: the copy is the state before the list
  g_open_frame = false;
  backend_execute(b);
  // The second list does not open a frame and must leave the copy alone. Its x is still the
  // default 0, not the 5 that the first list set.
  EXPECT_EQ(st_frame_begin.viewports[0].x, 0.0f);
  EXPECT_EQ(st_frame_begin.viewports[0].width, 1280.0f);
  EXPECT_EQ(st.viewports[0].x, 6.0f);
  // The hook sees every submitted list once and in order, whether or not it answers that a frame
  // opens.
  EXPECT_EQ(g_submitted, (std::vector<uint64_t>{a, b}));
#ifdef EXEC_SYNC_SUBMIT
  EXPECT_EQ(g_flushes, 2);
  EXPECT_EQ(g_submits, 0);
  EXPECT_STREQ(g_flush_why, "CORVHOST_SYNC_SUBMIT");
#else
  EXPECT_EQ(g_submits, 2);
  EXPECT_EQ(g_flushes, 0);
#endif
  // The counters of the statistics line: records by opcode since start.
  EXPECT_EQ(op_counts[CMD_SET_VIEWPORTS], 2u);
  EXPECT_EQ(op_counts[CMD_BARRIER], 2u);
  EXPECT_EQ(op_counts[CMD_END], 2u);
}

TEST_F(Exec, ForgettingARecordClearsItFromBothStates) {
  program_host p{}, q{};
  st.program = &p;
  st_frame_begin.program = &p;
  // Forgetting a record that is not bound must change nothing, so the pointer is compared and not
  // just cleared.
  st_forget_program(&q);
  EXPECT_EQ(st.program, &p);
  st_forget_program(&p);
  EXPECT_EQ(st.program, nullptr);
  EXPECT_EQ(st_frame_begin.program, nullptr);

  st.colour_count = 2;
  st.colour[0] = &g_tex[0], st.colour[1] = &g_tex[1];
  st.colour_has_view[1] = 1;
  st.depth = &g_tex[1];
  // Copied before the marks are cleared on the next line, so both states hold the same bindings
  // and both start unmarked. A mark of 1 afterwards can then only come from the forgetting.
  st_frame_begin = st;
  st.targets_changed = st_frame_begin.targets_changed = 0;
  st_forget_texture(&g_tex[1]);
  for (exec_state *s : {&st, &st_frame_begin}) {
    EXPECT_EQ(s->colour[0], &g_tex[0]);
    EXPECT_EQ(s->colour[1], nullptr);
    EXPECT_EQ(s->colour_has_view[1], 0);
    // The same texture was bound as a colour and as the depth target; each place that holds it has
    // to be emptied.
    EXPECT_EQ(s->depth, nullptr);
    EXPECT_EQ(s->targets_changed, 1);
    // The count stays at 2 with a null in slot 1, so the remaining targets keep their indices.
    // Code that goes over the targets must therefore accept an empty slot below the count.
    EXPECT_EQ(s->colour_count, 2);
  }
}

}  // namespace
