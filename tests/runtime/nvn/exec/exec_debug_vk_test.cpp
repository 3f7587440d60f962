// Pass ends, per-pass captures, the depth dump and the executor's reset on
// the runtime's device (lavapipe, the validation layer with synchronization
// validation failing the test on any message), with the recorder thread on
// and off. vkCmdEndRendering is counted on its way to the driver.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "nvn/exec/exec_bind.h"
#include "nvn/exec/exec_debug.h"
#include "nvn/exec/exec_lookup.h"
#include "nvn/exec/exec_pass.h"
#include "nvn/exec/exec_reset.h"
#include "nvn/exec/exec_state.h"
#include "nvn/vulkan/device/vk_fault.h"
#include "nvn/vulkan/present/vk_present.h"
#include "nvn/vulkan/record/vk_record.h"
#include "nvn/vulkan/submit/vk_submit.h"
#include "runtime/nvn/vulkan/textures/vk_upload_fixture.h"
#include "support/test_png.h"
#include "support/test_tmp.h"

// The upload fixture names the frame its checks see; the runtime's own frame
// counter is linked here, and this value is not read.
std::atomic<uint64_t> g_fixture_frame{0};
std::atomic<uint64_t> &g_test_frame = g_fixture_frame;

namespace {
std::atomic<int> g_end_renderings{0};
}  // namespace

// Every end of a dynamic-rendering pass that reaches the driver.
extern "C" VKAPI_ATTR void VKAPI_CALL vkCmdEndRendering(VkCommandBuffer cb) {
  static const auto next = reinterpret_cast<PFN_vkCmdEndRendering>(dlsym(RTLD_NEXT, "vkCmdEndRendering"));
  g_end_renderings.fetch_add(1);
  next(cb);
}

namespace {

using namespace vkup;

// Odd sizes, so that a capture with width and height swapped shows.
constexpr uint32_t W = 40, H = 24;
constexpr float RED[4] = {1, 0, 0, 1}, GREEN[4] = {0, 1, 0, 1};

class PassDebug : public testing::Test {
 protected:
  void SetUp() override {
    tex_device &d = tex_dev();
    ASSERT_TRUE(d.ok) << d.error << "\n" << d.log;
    st_defaults();
    desc c{};
    c.width = W;
    c.height = H;
    target_ = make_tex(c);
    st.colour[0] = target_.get();
    st.colour_count = 1;
    st.targets_changed = 1;
    st.viewports[0] = {0, 0, float(W), float(H)};
  }
  void TearDown() override {
    g_debug_frame = false;
    vk_end_pass();
    renderer_flush();
    st_defaults();
    target_.reset();
    depth_.reset();
  }
  // Ends rendering reached the driver so far.
  int ends() {
    rec_drain();
    return g_end_renderings.load();
  }
  tex_ptr target_, depth_;
};

TEST_F(PassDebug, EndingAPassTwiceRecordsOneEndRendering) {
  clear(0, 0, RED, 0xF, false, 0, false, 0, 0);
  ASSERT_EQ(in_pass, 1);
  const int before = ends();
  vk_end_pass_at(__LINE__);
  EXPECT_EQ(in_pass, 0);
  vk_end_pass_at(__LINE__);
  vk_end_pass();
  EXPECT_EQ(ends() - before, 1);
  // A submission with no pass open ends none either.
  renderer_flush();
  EXPECT_EQ(ends() - before, 1);
}

// Tracing a device loss with the work flushed (CORVHOST_VK_DEVLOST_TRACE=2):
// every pass begins in a submission of its own, and the trace names it.
TEST_F(PassDebug, TheFlushingDeviceLossTraceSubmitsEachPassAlone) {
  setenv("CORVHOST_VK_DEVLOST_TRACE", "2", 1);
  vk_fault_reset_for_test();
  renderer_flush();
  const uint64_t before = vk_submissions();
  for (int i = 0; i < 3; i++) {
    st.targets_changed = 1;
    clear(0, 0, i % 2 ? GREEN : RED, 0xF, false, 0, false, 0, 0);
  }
  vk_end_pass();
  const uint64_t submitted = vk_submissions() - before;
  testing::internal::CaptureStderr();
  vk_devlost_dump();
  const std::string trace = testing::internal::GetCapturedStderr();
  unsetenv("CORVHOST_VK_DEVLOST_TRACE");
  vk_fault_reset_for_test();
  EXPECT_GE(submitted, 2u) << "the passes after the first each began a submission";
  char pass[64];
  snprintf(pass, sizeof pass, " color %ux%u fmt %#x depth (nil)", W, H, unsigned(VK_FORMAT_R8G8B8A8_UNORM));
  EXPECT_NE(trace.find(pass), std::string::npos) << trace;
}

TEST_F(PassDebug, EachPassOfADebugFrameIsSavedAsAPngOfTheTargetsSize) {
  test_tmp_dir dir("pass-dump-");
  ASSERT_FALSE(dir.path.empty());
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir.path.c_str()), 0);
  debug_pass_no = 0;
  // Outside a debug frame nothing is written.
  clear(0, 0, GREEN, 0xF, false, 0, false, 0, 0);
  vk_end_pass_at(__LINE__);
  g_debug_frame = true;
  clear(0, 0, RED, 0xF, false, 0, false, 0, 0);
  vk_end_pass_at(__LINE__);
  st.targets_changed = 1;
  clear(0, 0, GREEN, 0xF, false, 0, false, 0, 0);
  vk_end_pass_at(__LINE__);
  vk_end_pass_at(__LINE__);  // no pass open: no capture
  g_debug_frame = false;
  renderer_flush();
  const std::string build = dir.path + "/build/";
  test_png first, second;
  const bool loaded = test_png_load(build + "pass_000.png", first) && test_png_load(build + "pass_001.png", second);
  const bool third = access((build + "pass_002.png").c_str(), F_OK) == 0;
  ASSERT_EQ(chdir(cwd), 0);
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(third);
  EXPECT_EQ(first.w, int(W));
  EXPECT_EQ(first.h, int(H));
  EXPECT_EQ(second.w, int(W));
  EXPECT_EQ(second.h, int(H));
  for (int y = 0; y < int(H); y += 7)
    for (int x = 0; x < int(W); x += 9) {
      ASSERT_EQ(first.word(x, y), 0xFF0000FFu) << x << ", " << y;
      ASSERT_EQ(second.word(x, y), 0xFF00FF00u) << x << ", " << y;
    }
}

TEST_F(PassDebug, TheDepthDumpStretchesTheDepthsBetweenTheirExtremes) {
  desc d{};
  d.format = 54;  // depth 32-bit float, stencil 8
  d.width = W;
  d.height = H;
  depth_ = make_tex(d);
  st.depth = depth_.get();
  st.targets_changed = 1;
  clear(-1, 0, nullptr, 0, true, 0.75f, false, 0, 0);
  st.scissors[0] = {0, 0, int32_t(W / 4), int32_t(H)};
  clear(-1, 0, nullptr, 0, true, 0.25f, false, 0, 0);
  st.scissors[0] = {int32_t(W / 2), 0, int32_t(W / 4), int32_t(H)};
  clear(-1, 0, nullptr, 0, true, 0.5f, false, 0, 0);
  vk_end_pass();
  vk_texture *b = depth_->backend;
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(b->format, uint32_t(VK_FORMAT_D32_SFLOAT_S8_UINT));
  test_tmp_dir dir("depth-dump-");
  const std::string path = dir.path + "/depth.pgm";
  testing::internal::CaptureStderr();
  debug_save_depth(b, path.c_str());
  debug_save_depth(target_->backend, (dir.path + "/colour.pgm").c_str());  // no depth: skipped
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[vk] saved " + path + " (40x24 depth 0.250000..0.750000)\n"), std::string::npos) << log;
  EXPECT_NE(access((dir.path + "/colour.pgm").c_str(), F_OK), 0);
  FILE *f = fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  std::vector<uint8_t> bytes(4096);
  bytes.resize(fread(bytes.data(), 1, bytes.size(), f));
  fclose(f);
  const std::string header = "P5 40 24 255\n";
  ASSERT_EQ(bytes.size(), header.size() + W * H);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + long(header.size())), header);
  // Columns: 0.25 (0), 0.75 (255), 0.5 (127: truncated), 0.75 (255).
  const uint8_t *grey = bytes.data() + header.size();
  const uint8_t want[4] = {0, 255, 127, 255};
  for (uint32_t y = 0; y < H; y++)
    for (uint32_t x = 0; x < W; x++) ASSERT_EQ(grey[y * W + x], want[x / (W / 4)]) << x << ", " << y;
}

TEST_F(PassDebug, AfterTheResetNoCopyOrTableEntryOfTheBootBeforeMatches) {
  // A vertex-stream copy made before the reset is the one a later ask in the
  // same submission gets, even when the guest bytes changed since; after the
  // reset the bytes are copied again.
  const uint64_t at = guest_alloc(64);
  memset(reinterpret_cast<void *>(at), 0xAA, 64);
  const vk_slice a = gcopy_copy(at, 64);
  memset(reinterpret_cast<void *>(at), 0xBB, 64);
  const vk_slice b = gcopy_copy(at, 64);
  EXPECT_EQ(static_cast<const uint8_t *>(b.host)[0], 0xAA);
  EXPECT_EQ(b.host, a.host);
  prog_tab[7] = {0x1234, static_cast<program_rec *>(calloc(1, sizeof(program_rec)))};
  pipe_tab[9] = {0x5678, static_cast<pipeline_rec *>(calloc(1, sizeof(pipeline_rec)))};
  const int32_t keys = key_gen;
  const uint32_t sets = ds_gen;
  st.colour_count = 3;
  st.stencil_ref[0] = 9;
  st.scissors[2] = {1, 2, 3, 4};
  vk_exec_reset();
  const vk_slice c = gcopy_copy(at, 64);
  EXPECT_EQ(static_cast<const uint8_t *>(c.host)[0], 0xBB);
  EXPECT_EQ(prog_tab[7].key, 0u);
  EXPECT_EQ(pipe_tab[9].key, 0u);
  EXPECT_NE(key_gen, keys);
  EXPECT_NE(ds_gen, sets);
  const exec_state after = st;
  st_defaults();
  EXPECT_EQ(memcmp(&after, &st, sizeof st), 0) << "the execution state is not back at its defaults";
}

}  // namespace
